#include "internal/platform/fs.h"
#include "internal/platform/system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "tests/support/testing.h"

namespace tapeloom::platform {
namespace {

// Expectations are written with "/" and compared in the platform's own form.
std::string native(std::string s) {
  for (char& c : s) {
    if (c == '/') c = kPathSeparator;
  }
  return s;
}

TEST(PathText, CleansJoinsAndSplits) {
  const std::pair<std::string, std::string> clean[] = {
      {"a//b/./c/..", "a/b"}, {"/../x", "/x"}, {"../../a", "../../a"}, {"", "."},
      {"a/..", "."},          {"./a/", "a"},   {"a/../../b", "../b"},  {"/", "/"},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(cleanPath(native(in)), native(want)) << in;

  EXPECT_EQ(pathJoin({".", "demo-verify"}), "demo-verify");
  EXPECT_EQ(pathJoin({native("out/"), "frame_%02d.png"}), native("out/frame_%02d.png"));
  EXPECT_EQ(pathJoin({"", "tapeloom", "agent-cwd"}), native("tapeloom/agent-cwd"));
  EXPECT_EQ(pathJoin({"", ""}), "");

  EXPECT_EQ(dirName("demo.mp4"), ".");
  EXPECT_EQ(dirName(native("out/clip.mkv")), "out");
  EXPECT_EQ(dirName(native("/rec/x/")), native("/rec/x"));
  EXPECT_EQ(baseName(native("out/clip.mkv")), "clip.mkv");
  // A drive-relative Windows path keeps its drive out of the name; elsewhere
  // the colon is an ordinary character of the name.
  EXPECT_EQ(baseName("Z:demo.mp4"), kWindows ? "demo.mp4" : "Z:demo.mp4");
  EXPECT_EQ(pathJoin({dirName("Z:demo.mp4"), "demo-verify"}),
            kWindows ? "Z:demo-verify" : "demo-verify");

  const std::pair<std::string, std::string> ext[] = {
      {"demo.mp4", ".mp4"}, {"demo.final.mp4", ".mp4"}, {"rec.old/demo", ""}, {"demo.", "."},
      {".mp4", ".mp4"},     {"archive.tar.gz", ".gz"},  {"noext", ""},
  };
  for (const auto& [in, want] : ext) EXPECT_EQ(extension(native(in)), want) << in;
}

TEST(PathText, MatchesNamesLikeAShell) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {"frame_*.png", "frame_01.png", true},
      {"frame_*.png", "frame_.png", true},
      {"frame_*.png", "frame_01.PNG", false},
      {"frame_*.png", "xframe_01.png", false},
      {"frame_*.png", "frame_01.png.bak", false},
      {"Gyan.FFmpeg_*", "Gyan.FFmpeg_Microsoft.Winget.Source_8wekyb3d8bbwe", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYc_", false},
      {"?x", "ax", true},
      {"*", "", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(matchName(c.pattern, c.name), c.want) << c.pattern << " " << c.name;
}

TEST(FileSystem, WritesReadsRenamesAndLists) {
  testing::TempDir dir;
  const std::string nested = dir / native("a/b/c");
  ASSERT_TRUE(makeDirs(nested).has_value());
  ASSERT_TRUE(makeDirs(nested).has_value()) << "an existing folder is accepted";
  ASSERT_TRUE(writeFile(dir / "f.txt", "first").has_value());
  EXPECT_FALSE(makeDirs(dir / native("f.txt/sub")).has_value()) << "a file stands in the way";

  ASSERT_TRUE(writeFile(dir / "g.txt", "second, longer").has_value());
  ASSERT_TRUE(renameReplace(dir / "g.txt", dir / "f.txt").has_value());
  EXPECT_EQ(readFile(dir / "f.txt").value_or(""), "second, longer");
  EXPECT_FALSE(statPath(dir / "g.txt").has_value());
  const auto info = statPath(dir / "f.txt");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->size, 14u);
  EXPECT_FALSE(info->is_dir);
  EXPECT_GT(info->mtime_ns, 0);

  auto entries = listDir(dir.path());
  ASSERT_TRUE(entries.has_value());
  std::sort(entries->begin(), entries->end(), [](auto& x, auto& y) { return x.name < y.name; });
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ(entries->at(0).name, "a");
  EXPECT_TRUE(entries->at(0).is_dir);
  EXPECT_EQ(entries->at(1).name, "f.txt");
  EXPECT_FALSE(entries->at(1).is_dir);

  ASSERT_TRUE(removeFile(dir / "f.txt").has_value());
  EXPECT_FALSE(removeFile(dir / "f.txt").has_value());
  EXPECT_FALSE(readFile(dir / "f.txt").has_value());
}

// mkdir -p follows the path as written: "new/../frames" needs "new" first on
// POSIX, while Windows resolves ".." in the text before it looks at the disk.
TEST(FileSystem, MakesFoldersThroughDotDot) {
  testing::TempDir dir;
  const std::string sep(1, kPathSeparator);
  ASSERT_TRUE(makeDirs(dir.path() + sep + "new" + sep + ".." + sep + "frames").has_value());
  EXPECT_TRUE(statPath(dir / "frames").has_value());
  ASSERT_TRUE(makeDirs(dir.path() + sep + "x" + sep + sep + "y" + sep).has_value());
  EXPECT_TRUE(statPath(dir / native("x/y")).has_value());
}

// Links planted where tapeloom writes: the probe file never writes through one,
// and realPath finds the file a link names, so that it can be replaced in place.
TEST(FileSystem, LinksAreNotWrittenThroughAndResolve) {
  testing::TempDir dir;
  ASSERT_TRUE(writeFile(dir / "victim.txt", "precious").has_value());
  std::error_code ec;
  std::filesystem::create_symlink(dir / "victim.txt", dir / "link", ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();

  EXPECT_FALSE(writeFileNoFollow(dir / "link", "").has_value());
  EXPECT_FALSE(lockFile(dir / "link").has_value());
  EXPECT_EQ(readFile(dir / "victim.txt").value_or(""), "precious");
  ASSERT_TRUE(writeFileNoFollow(dir / "plain", "x").has_value());
  EXPECT_EQ(readFile(dir / "plain").value_or(""), "x");

  const auto target = realPath(dir / "link");
  ASSERT_TRUE(target.has_value()) << target.error().message();
  EXPECT_EQ(*target, realPath(dir / "victim.txt").value_or("?"));
  EXPECT_EQ(baseName(*target), "victim.txt");
  EXPECT_FALSE(realPath(dir / "missing").has_value());
}

// One holder at a time; the holder's id in the file; the file gone with the
// lock; a file that a crashed holder left (unlocked) taken over.
TEST(FileLock, OneHolderAtATime) {
  testing::TempDir dir;
  const std::string path = dir / "run.lock";
  std::string me;  // this process's id, as the lock file gives it
  {
    auto first = lockFile(path);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    const auto second = lockFile(path);
    ASSERT_FALSE(second.has_value());
    const std::string said = second.error().message();
    ASSERT_TRUE(said.starts_with("held by process ")) << said;
    me = said.substr(std::string_view("held by process ").size());
  }
  EXPECT_FALSE(statPath(path).has_value()) << "the lock file goes with the lock";
  ASSERT_TRUE(writeFile(path, "99999999\n").has_value());  // left by a holder that died
  {
    const auto taken = lockFile(path);
    ASSERT_TRUE(taken.has_value()) << taken.error().message();
    EXPECT_EQ(readFile(path).value_or(""), me + "\n");
  }
  EXPECT_EQ(heldBy(" 42\r\n").message(), "held by process 42");
  EXPECT_EQ(heldBy("").message(), "held by another process");
}

// A run's own folder: private, apart from every other, gone with its files
// once the last copy is.
TEST(PrivateFolder, LastsAsLongAsItsCopiesAndTakesItsFilesAlong) {
  std::string path;
  {
    auto made = PrivateFolder::make("tapeloom-test-");
    ASSERT_TRUE(made.has_value()) << made.error().message();
    auto other = PrivateFolder::make("tapeloom-test-");
    ASSERT_TRUE(other.has_value());
    EXPECT_NE(made->path(), other->path());
    path = made->path();
    EXPECT_EQ(dirName(path), tempDir());
    const auto info = statPath(path);
    ASSERT_TRUE(info.has_value() && info->is_dir);
    if (!kWindows) {
      EXPECT_EQ(info->mode, 0700u);
    }
    ASSERT_TRUE(writeFile(pathJoin({path, "settings.json"}), "{}").has_value());
    const PrivateFolder copy = *made;
    made = other;  // the first copy goes; the folder stays for the second
    EXPECT_TRUE(statPath(pathJoin({copy.path(), "settings.json"})).has_value());
  }
  EXPECT_FALSE(statPath(path).has_value());
}

TEST(FileSystem, GlobTakesEachLevelInByteOrder) {
  testing::TempDir dir;
  for (const char* p :
       {"P/Gyan.FFmpeg_b/ffmpeg-10.0/bin/ffmpeg.exe", "P/Gyan.FFmpeg_b/ffmpeg-9.0/bin/ffmpeg.exe",
        "P/Gyan.FFmpeg_a/ffmpeg-99/bin/ffmpeg.exe", "P/Gyan.FFmpeg_c/ffmpeg-1/bin/other.exe",
        "P/Gyan.FFmpeg_d/ffmpeg-1/nobin.txt"}) {
    const std::string path = dir / native(p);
    ASSERT_TRUE(makeDirs(dirName(path)).has_value());
    ASSERT_TRUE(writeFile(path, "").has_value());
  }
  const auto got = globUnder(dir.path(), {"P", "Gyan.FFmpeg_*", "ffmpeg-*", "bin", "ffmpeg.exe"});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], dir / native("P/Gyan.FFmpeg_a/ffmpeg-99/bin/ffmpeg.exe"));
  EXPECT_EQ(got[1], dir / native("P/Gyan.FFmpeg_b/ffmpeg-10.0/bin/ffmpeg.exe"));
  EXPECT_EQ(got[2], dir / native("P/Gyan.FFmpeg_b/ffmpeg-9.0/bin/ffmpeg.exe"));
  EXPECT_TRUE(globUnder(dir / "missing", {"*"}).empty());
}

}  // namespace
}  // namespace tapeloom::platform

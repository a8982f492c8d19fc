#include "internal/ffmpeg/ffmpeg.h"
#include "internal/platform/system.h"

#include <gtest/gtest.h>

#include "tests/support/testing.h"

namespace tapeloom::ffmpeg {
namespace {

// A WinGet-style package tree under a fake LOCALAPPDATA.
void installPackage(const testing::TempDir& local, const std::string& package,
                    const std::string& version, const std::string& file) {
  const std::string bin = platform::pathJoin(
      {local.path(), "Microsoft", "WinGet", "Packages", package, version, "bin"});
  ASSERT_TRUE(platform::makeDirs(bin).has_value());
  ASSERT_TRUE(platform::writeFile(platform::pathJoin({bin, file}), "").has_value());
}

// What FFmpeg would take for an option or a protocol is handed over as a plain
// relative file; everything else passes unchanged.
TEST(FileArg, KeepsFfmpegFromReadingAPathAsOptionOrProtocol) {
  const bool windows = platform::kWindows;
  const std::string dot = windows ? ".\\" : "./";
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"demo.mp4", "demo.mp4"},
      {"-social.mp4", dot + "-social.mp4"},
      {"-", dot + "-"},
      {"10:30.mkv", dot + "10:30.mkv"},
      {"a.b+c-d:e.mp4", dot + "a.b+c-d:e.mp4"},
      {"my clip:1.mp4", "my clip:1.mp4"},  // a space is no scheme character
      {"Z:demo.mp4", windows ? "Z:demo.mp4" : dot + "Z:demo.mp4"},
      {"out/10:30.mkv", "out/10:30.mkv"},
      {"/abs/-x:y.mp4", "/abs/-x:y.mp4"},
      {"demo 100%.mkv", "demo 100%.mkv"},
      {"subfile,,start,0,end,0,,:good.mp4", dot + "subfile,,start,0,end,0,,:good.mp4"},
      {"subfile,take 2.mp4", "subfile,take 2.mp4"},
  };
  for (const Case& c : cases) EXPECT_EQ(fileArg(c.in), c.want) << c.in;
  EXPECT_EQ(escapePattern("50%off/frame_"), "50%%off/frame_");
}

TEST(FindBin, PathFirstThenTheLastPackageFolderByName) {
  testing::TempDir local, empty;
  installPackage(local, "Gyan.FFmpeg_a", "ffmpeg-10.0-full_build", "ffmpeg.exe");
  installPackage(local, "Gyan.FFmpeg_a", "ffmpeg-9.0-full_build", "ffmpeg.exe");
  installPackage(local, "Gyan.FFmpeg_a", "ffmpeg-9.0-full_build", "ffprobe.exe");
  installPackage(local, "Gyan.FFmpeg_b", "ffmpeg-1.0", "other.exe");  // no ffmpeg inside
  testing::ScopedEnv appdata("LOCALAPPDATA", local.path());
  {
    testing::ScopedEnv path("PATH", empty.path());
    const auto found = Find();
    ASSERT_TRUE(found.has_value()) << found.error().message();
    EXPECT_EQ(*found,
              platform::pathJoin({local.path(), "Microsoft", "WinGet", "Packages", "Gyan.FFmpeg_a",
                                  "ffmpeg-9.0-full_build", "bin", "ffmpeg.exe"}));
    EXPECT_TRUE(FindProbe().has_value());
  }
  {
    auto path = testing::standinPath();
    EXPECT_EQ(Find().value_or(""), testing::exe("ffmpeg")) << "PATH wins over the package folder";
  }
}

TEST(FindBin, NotFoundNamesTheProgramAndThePlatformsInstallHint) {
  // Each platform points at its own package manager.
  const std::string hint = platform::kWindows ? "winget install ffmpeg" : "apt-get install ffmpeg";
  EXPECT_EQ(kInstallHint, hint);
  testing::TempDir empty;
  testing::ScopedEnv path("PATH", empty.path());
  for (const std::optional<std::string>& appdata :
       {std::optional<std::string>(), std::optional(empty.path())}) {
    testing::ScopedEnv local("LOCALAPPDATA", appdata);
    const auto probe = FindProbe();
    ASSERT_FALSE(probe.has_value());
    EXPECT_EQ(probe.error().message(), "ffprobe not found on PATH; install with: " + hint);
    const auto run = ffmpeg::Run({"-version"});
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().message(), "ffmpeg not found on PATH; install with: " + hint);
  }
}

TEST(RunFFmpeg, ReturnsTheExitStatusAsIs) {
  testing::TempDir dir;
  auto path = testing::standinPath();
  testing::ScopedEnv log("STANDIN_LOG", dir / "log.txt");
  ASSERT_TRUE(ffmpeg::Run({"-y", dir / "out.mp4"}).has_value());
  EXPECT_EQ(testing::readText(dir / "out.mp4"), "stand-in video");

  testing::ScopedEnv status("STANDIN_EXIT", "1");
  const auto st = ffmpeg::Run({"-y", dir / "out.mp4"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "exit status 1");
}

// The input banner's start, as libavformat's av_dump_format writes it.
TEST(InputStart, ReadsTheFirstFramesStampFromTheBanner) {
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"  Duration: N/A, start: 1797485215.223007, bitrate: 294912 kb/s\n", 1797485215223007},
      {"  Duration: N/A, start: 0.000000, bitrate: N/A", 0},
      {"  Duration: 00:00:10.00, start: -1.500000, bitrate: 5 kb/s", -1500000},
      {"  Duration: N/A, start: 12.34567, bitrate: N/A", std::nullopt},
      {"  Duration: N/A, start: 12.3456789, bitrate: N/A", std::nullopt},
      {"  Duration: N/A, start: .123456, bitrate: N/A", std::nullopt},
      {"  Duration: N/A, start: +1.000000, bitrate: N/A", std::nullopt},
      {"  Duration: N/A, start: --1.000000", std::nullopt},
      {"  Duration: N/A, start: 9223372036853.999999", 9223372036853999999},
      {"  Duration: N/A, start: -9223372036853.999999", -9223372036853999999},
      {"  Duration: N/A, start: 9223372036854.000000", std::nullopt},
      {"  Duration: N/A, start: 45776797485215.223007, bitrate: N/A", std::nullopt},
      {"  Duration: N/A, bitrate: N/A", std::nullopt},
      {"Duration: N/A, start: 1.000000, bitrate: N/A", std::nullopt},
      {"frame=  30 fps= 30 q=-1.0 start: 1.000000", std::nullopt},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(inputStartMicros(line), want) << line;
}

}  // namespace
}  // namespace tapeloom::ffmpeg

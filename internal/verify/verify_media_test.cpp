// verify against the real FFmpeg and ffprobe, on videos made for the test.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>

#include "internal/ffmpeg/ffmpeg.h"
#include "internal/platform/fs.h"
#include "internal/platform/process.h"
#include "internal/verify/verify.h"
#include "tests/support/media.h"
#include "tests/support/testing.h"

namespace tapeloom::verify {
namespace {

// Tries frame_01.png, frame_02.png and on, and stops at the first name that is not there, so a gap
// hides whatever files follow it, and a folder that is empty or missing gives an empty list. The
// paths come back in frame order, also past 99, where %02d widens to three digits.
std::vector<std::string> sampledFrames(const std::string& dir) {
  std::vector<std::string> files;
  for (int k = 1;; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "frame_%02d.png", k);
    const std::string file = platform::pathJoin({dir, name});
    if (!platform::statPath(file)) return files;
    files.push_back(file);
  }
}

// The videos are made once for the suite and shared by its tests through the static dir_. The
// tests also write their own videos and frame folders there, so a new test needs names that no
// other test uses, or it would find that test's files.
class VerifyMedia : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder exists before the first assertion: a failed ASSERT_TRUE returns from this
    // function at once, and TearDownTestSuite still has a valid pointer to delete.
    dir_ = new testing::TempDir();
    // 30 frames a second for 10 s make the 300 frames that ProbesAndSamplesARealRecording expects
    // as frame_count.
    ASSERT_TRUE(testing::makeMedia(
        {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=30:duration=10", "-c:v", "libx264",
         "-preset", "ultrafast", "-pix_fmt", "yuv420p", *dir_ / "hd.mp4"}));
    ASSERT_TRUE(
        testing::makeMedia({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=4", "-c:v",
                            "libx264", "-preset", "ultrafast", *dir_ / "small.mkv"}));
    // Both sides are odd. H.264 with yuv420p needs even ones, since two pixels share a chroma
    // sample in each direction, so this video is stored as ffv1.
    ASSERT_TRUE(testing::makeMedia({"-f", "lavfi", "-i", "testsrc=size=321x241:rate=10:duration=2",
                                    "-c:v", "ffv1", *dir_ / "odd.mkv"}));
    ASSERT_TRUE(testing::makeMedia({"-f", "lavfi", "-i", "sine=duration=1", *dir_ / "audio.m4a"}));
  }
  static void TearDownTestSuite() { delete dir_; }
  static testing::TempDir* dir_;
};
testing::TempDir* VerifyMedia::dir_ = nullptr;

TEST_F(VerifyMedia, ProbesAndSamplesARealRecording) {
  const std::string video = *dir_ / "hd.mp4";
  // Both defaults at once: 0 frames means 6, and the empty folder name means hd-verify beside the
  // video.
  const auto r = verify::Run(video, 0, "");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->probe.width, 1920);
  EXPECT_EQ(r->probe.height, 1080);
  EXPECT_DOUBLE_EQ(r->probe.fps, 30);
  EXPECT_DOUBLE_EQ(r->probe.duration_s, 10);
  EXPECT_EQ(r->probe.frame_count, 300);
  EXPECT_EQ(r->probe.codec, "h264");
  EXPECT_EQ(r->out_dir, *dir_ / "hd-verify");
  ASSERT_EQ(r->frames.size(), 6u);
  for (const std::string& f : r->frames) EXPECT_EQ(testing::probeEntry(f, "width"), "1920") << f;

  // Runs into the hd-verify folder that still holds frame_01.png to frame_06.png of the first run.
  // If the old files were counted, the list would have six entries instead of three.
  const auto again = verify::Run(video, 3, "");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->frames.size(), 3u) << "the earlier frames are gone";
}

// Three sources of a length are told apart here: a Matroska stream's tag, a file whose sound
// outlasts its picture, and a video whose size is odd in both directions. Each run gets a folder
// of its own, so the frame counts do not mix.
TEST_F(VerifyMedia, MkvWithoutStreamDurationUsesItsTagAndOddSizesPass) {
  const auto mkv = verify::Run(*dir_ / "small.mkv", 2, *dir_ / "mkv-frames");
  ASSERT_TRUE(mkv.has_value()) << mkv.error().message();
  EXPECT_NEAR(mkv->probe.duration_s, 4, 0.1);
  // Matroska gives no frame count, so the probe estimates one from rate and length, cut toward
  // zero: 25 * 4.0 is 100. The expected value is computed from the probed duration, because that
  // may differ from 4 by up to the 0.1 allowed above.
  EXPECT_EQ(mkv->probe.frame_count, static_cast<std::int64_t>(25 * mkv->probe.duration_s));
  EXPECT_EQ(mkv->frames.size(), 2u);

  // Sound that runs a second past the picture: the frames are spread over
  // the picture, none missing, where the format's length would put the last
  // ones past its end.
  const std::string sound = *dir_ / "longer sound.mkv";
  // The picture lasts 2 s and the sound 3 s. Six frames spread over 3 s would be half a second
  // apart, and the last of them would fall after the picture's end, so that fewer than six files
  // could be written.
  ASSERT_TRUE(testing::makeMedia({"-f", "lavfi", "-i", "testsrc=s=64x64:r=25:d=2", "-f", "lavfi",
                                  "-i", "sine=duration=3", "-c:v", "libx264", "-preset",
                                  "ultrafast", "-c:a", "aac", sound}));
  const auto with_sound = verify::Run(sound, 6, *dir_ / "sound-frames");
  ASSERT_TRUE(with_sound.has_value()) << with_sound.error().message();
  EXPECT_NEAR(with_sound->probe.duration_s, 2, 0.05);
  EXPECT_EQ(with_sound->frames.size(), 6u);

  const auto odd = verify::Run(*dir_ / "odd.mkv", 1, *dir_ / "odd-frames");
  ASSERT_TRUE(odd.has_value()) << odd.error().message();
  EXPECT_EQ(odd->probe.width, 321);
  EXPECT_EQ(odd->probe.height, 241);
  EXPECT_EQ(odd->probe.codec, "ffv1");
  EXPECT_EQ(odd->frames.size(), 1u);
}

// Names users really give, and names that FFmpeg would read as a protocol:
// FFmpeg and ffprobe must take each as the file it names (never good.mkv, a
// video of another size beside it), and the frame folder is created as the
// path says.
TEST_F(VerifyMedia, AwkwardNamesReachFfmpegAsFiles) {
  testing::TempDir work;
  // The names in the table are relative, so the working folder has to be the temporary one. Being
  // declared after work, this object is destroyed before it, and the process no longer stands in
  // the folder when that goes.
  const testing::ScopedCwd cwd(work.path());
  // good.mkv is a copy of odd.mkv, 321 pixels wide, while the videos of the cases are copies of
  // small.mkv, 320 wide. Were "file:good.mkv" or "concat:good.mkv|good.mkv" taken as a protocol,
  // the probe would report 321 and the width check in the loop would fail.
  ASSERT_TRUE(platform::writeFile("good.mkv", testing::readText(*dir_ / "odd.mkv")).has_value());
  // ".." after a link climbs from where the link leads: lnk/../up.mkv is
  // elsewhere/up.mkv, not the up.mkv beside lnk.
  ASSERT_TRUE(platform::makeDirs("elsewhere/inner").has_value());
  std::filesystem::create_directory_symlink(work.path() + "/elsewhere/inner", "lnk");
  // This up.mkv is the decoy beside the link, 321 wide. The case's own video goes through lnk/../
  // into elsewhere, so code that shortened the path to up.mkv by text alone would probe the wrong
  // width.
  ASSERT_TRUE(platform::writeFile("up.mkv", testing::readText(*dir_ / "odd.mkv")).has_value());
  struct Case {
    std::string video, out_dir, want_dir;
  };
  // A default folder is the video's name less its extension plus "-verify", so ".mp4" leaves just
  // "-verify", and lnk/../up.mkv gives up-verify in the working folder. A folder that was passed
  // in comes back as written, even newdir/../frames. The percent signs matter because FFmpeg reads
  // the output name as a pattern, in which a % in the folder would count as well.
  const Case cases[] = {
      {"demo 100%.mkv", "", "demo 100%-verify"},
      {".mp4", "", "-verify"},
      {"-clip.mkv", "", "-clip-verify"},
      {"10:30.mkv", "", "10:30-verify"},
      {"[x];a.mkv", "50%off", "50%off"},
      {"v.mkv", "-n", "-n"},
      {"w.mkv", "newdir/../frames", "newdir/../frames"},
      {"subfile,,start,0,end,0,,:good.mkv", "", "subfile,,start,0,end,0,,:good-verify"},
      {"file:good.mkv", "", "file:good-verify"},
      {"concat:good.mkv|good.mkv", "", "concat:good.mkv|good-verify"},
      {"pipe:0.mkv", "subfile,,start,0,end,0,,:frames", "subfile,,start,0,end,0,,:frames"},
      {"a b, c|d: \u00fc \u6f22.mkv", "", "a b, c|d: \u00fc \u6f22-verify"},
      {"lnk/../up.mkv", "", "up-verify"},
  };
  const std::string source = testing::readText(*dir_ / "small.mkv");
  for (const Case& c : cases) {
    ASSERT_TRUE(platform::writeFile(c.video, source).has_value()) << c.video;
    const auto r = verify::Run(c.video, 2, c.out_dir);
    ASSERT_TRUE(r.has_value()) << c.video << ": " << r.error().message();
    EXPECT_EQ(r->probe.width, 320) << c.video;
    EXPECT_EQ(r->out_dir, c.want_dir) << c.video;
    ASSERT_EQ(r->frames.size(), 2u) << c.video;
    for (const std::string& f : r->frames) {
      // The listed paths begin with the folder as the caller wrote it, relative here, although
      // FFmpeg may be given another form of it.
      EXPECT_TRUE(f.starts_with(platform::pathJoin({c.want_dir, "frame_"}))) << f;
      // The test's own ffprobe call needs the "file:" prefix and the absolute path too, or names
      // such as "-n/frame_01.png" would be read as options or protocols.
      EXPECT_EQ(testing::probeEntry("file:" + platform::absolutePath(f), "width"), "320") << f;
    }
  }
}

// Past 99 the pattern widens (frame_100.png): the list stays in frame order.
// Past the video's 120 frames there is nothing new to show: 3000 asked for
// are its 120, each once.
TEST_F(VerifyMedia, ListsManyFramesInFrameOrderAndNoMoreThanTheVideoHas) {
  const std::string video = *dir_ / "120 frames.mp4";
  ASSERT_TRUE(testing::makeMedia({"-f", "lavfi", "-i", "testsrc2=size=64x64:rate=30:duration=4",
                                  "-c:v", "libx264", "-preset", "ultrafast", video}));
  // 101 is enough to reach frame_100.png. Sorted as text that name would land between frame_10.png
  // and frame_11.png, which the comparison of each entry with its index below would catch.
  const auto r = verify::Run(video, 101, *dir_ / "many");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->frames.size(), 101u);
  for (std::size_t i = 0; i < r->frames.size(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "frame_%02zu.png", i + 1);
    EXPECT_EQ(platform::baseName(r->frames[i]), name);
  }

  const auto all = verify::Run(video, 3000, *dir_ / "all");
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(all->probe.frame_count, 120);
  ASSERT_EQ(all->frames.size(), 120u);
  // Counts the files on disk rather than the list, so a frame_121.png written but not listed would
  // show up here.
  EXPECT_EQ(sampledFrames(*dir_ / "all").size(), 120u) << "no file past the list";
  // testsrc2 changes from frame to frame, so two neighbours with the same bytes would mean one
  // source frame was taken twice to fill up the number asked for.
  for (std::size_t i = 1; i < all->frames.size(); ++i) {
    EXPECT_NE(testing::readText(all->frames[i]), testing::readText(all->frames[i - 1]))
        << "frame " << i + 1 << " repeats the one before";
  }
}

TEST_F(VerifyMedia, BadInputFailsWithoutLeavingAFolder) {
  // FFmpeg writes an MP4's index at the end unless told otherwise. The first third of the file
  // therefore lacks it, and ffprobe rejects the file outright instead of reporting a shorter
  // video.
  const std::string hd = testing::readText(*dir_ / "hd.mp4");
  ASSERT_TRUE(
      platform::writeFile(*dir_ / "truncated.mp4", hd.substr(0, hd.size() / 3)).has_value());
  ASSERT_TRUE(platform::writeFile(*dir_ / "text.mp4", "hello, I am not a video\n").has_value());
  ASSERT_TRUE(platform::writeFile(*dir_ / "empty.mp4", "").has_value());
  // A folder passes a mere check that the path exists, so this failure has to come from ffprobe
  // itself, unlike that of missing.mp4.
  ASSERT_TRUE(platform::makeDirs(*dir_ / "folder.mp4").has_value());
  struct Case {
    std::string name;
    std::string message;
  };
  const Case cases[] = {
      {"missing.mp4", "video not found: " + (*dir_ / "missing.mp4")},
      // ffprobe's own explanation, not just its exit status.
      {"folder.mp4", "ffprobe: Is a directory (exit status 1)"},
      {"text.mp4", "ffprobe: Invalid data found when processing input (exit status 1)"},
      {"empty.mp4", "ffprobe: Invalid data found when processing input (exit status 1)"},
      {"truncated.mp4", "ffprobe: Invalid data found when processing input (exit status 1)"},
      {"audio.m4a", "no video stream found in " + (*dir_ / "audio.m4a")},
  };
  for (const Case& c : cases) {
    const auto r = verify::Run(*dir_ / c.name, 6, "");
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    // The part before the dot names the default folder: for text.mp4 the test makes sure that
    // text-verify was not created. Run must therefore probe before it makes the folder.
    const std::string stem = c.name.substr(0, c.name.find('.'));
    EXPECT_FALSE(platform::statPath(*dir_ / (stem + "-verify")).has_value()) << c.name;
  }
}

// The "clock" videos (64x64) show their source frame number as brightness,
// so a sampled frame's brightness says which frame it is; one FFmpeg run
// reads all the frames of a folder.
std::vector<double> clockFrames(const std::string& dir, double frames_per_level) {
  const auto gray = platform::runCollect(
      {.program = testing::realTool("ffmpeg"),
       .args = {"-v", "error", "-i", platform::pathJoin({dir, "frame_%02d.png"}), "-f", "rawvideo",
                "-pix_fmt", "gray", "-"}});
  std::vector<double> frames;
  constexpr std::size_t kPixels = 64 * 64;
  for (std::size_t at = 0; gray && at + kPixels <= gray->size(); at += kPixels) {
    double sum = 0;
    // Where char is signed, a grey of 200 would be added as -56 without the cast.
    for (std::size_t i = at; i < at + kPixels; ++i) sum += static_cast<unsigned char>((*gray)[i]);
    frames.push_back(sum / kPixels * frames_per_level);
  }
  return frames;
}

// Seeking must show what one pass through the fps filter shows, on a steady
// rate, without a stream duration (MKV) and on an uneven rate.
TEST_F(VerifyMedia, SeekingPicksTheFramesOfTheFullPass) {
  // 100 source frames, luma 16 + 2 * frame: full-range gray 255 / 219 per luma step.
  const std::string clock = "nullsrc=s=64x64:r=10:d=10,geq=lum='16+2*N':cb=128:cr=128";
  // With -qp 0 the encoding is lossless. A lossy one could shift the brightness, and one level is
  // already nearly half a frame.
  const std::vector<std::string> lossless = {"-c:v", "libx264", "-qp", "0", "-preset", "ultrafast"};
  const auto make = [&](const std::string& filter, const std::string& name) {
    std::vector<std::string> args = {"-f", "lavfi", "-i", filter};
    // vfr keeps the gaps that select leaves in the timestamps. A constant output rate would fill
    // them with repeated frames, and the video would no longer be uneven.
    if (filter.find("select") != std::string::npos) args.insert(args.end(), {"-vsync", "vfr"});
    args.insert(args.end(), lossless.begin(), lossless.end());
    args.push_back(*dir_ / name);
    return testing::makeMedia(args);
  };
  ASSERT_TRUE(make(clock, "clock.mp4"));
  ASSERT_TRUE(make(clock, "clock.mkv"));
  // Every third frame dropped: frames 1/10 s and 2/10 s apart.
  ASSERT_TRUE(make(clock + ",select='not(eq(mod(n\\,3)\\,1))'", "uneven.mkv"));
  struct Case {
    std::string video;
    double one_frame;  // in source frames
  };
  // The last number is how far apart two neighbouring frames can be, in source frames. In
  // uneven.mkv frames 0, 2, 3, 5, 6 remain, so picking the neighbour of the right frame can be off
  // by 2.
  const Case cases[] = {{"clock.mp4", 1}, {"clock.mkv", 1}, {"uneven.mkv", 2}};
  // Undoes the encoding of the clock. Frame 50 has luma 116, which is 100 above black and becomes
  // a grey of about 116 in full range; 116 * 219 / 255 / 2 is 49.8, close to 50.
  const double frames_per_level = 219.0 / 255 / 2;
  for (const Case& c : cases) {
    const auto probe = verify::probeVideo(*dir_ / c.video);
    ASSERT_TRUE(probe.has_value()) << c.video << ": " << probe.error().message();
    ASSERT_NEAR(probe->duration_s, 10, 0.2) << c.video;
    for (const std::int64_t n : {1, 6, 25}) {
      const std::string tag = c.video + " n=" + std::to_string(n);
      const std::string full = *dir_ / (tag + " full"), seek = *dir_ / (tag + " seek");
      ASSERT_TRUE(platform::makeDirs(full).has_value());
      ASSERT_TRUE(platform::makeDirs(seek).has_value());
      // Both ways are called directly with the same probe and number, since Run would choose
      // between them itself. Neither is asked to create its folder, so the test makes both first.
      ASSERT_TRUE(verify::sampleByFullPass(*dir_ / c.video, *probe, n, full).has_value()) << tag;
      const auto st = verify::sampleBySeeking(*dir_ / c.video, *probe, n, seek);
      ASSERT_TRUE(st.has_value()) << tag << ": " << st.error().message();
      ASSERT_EQ(sampledFrames(full).size(), static_cast<std::size_t>(n)) << tag;
      ASSERT_EQ(sampledFrames(seek).size(), static_cast<std::size_t>(n)) << tag;
      const auto want = clockFrames(full, frames_per_level);
      const auto got = clockFrames(seek, frames_per_level);
      ASSERT_EQ(want.size(), static_cast<std::size_t>(n)) << tag;
      ASSERT_EQ(got.size(), want.size()) << tag;
      // Half a frame more for the brightness's rounding.
      for (std::size_t k = 0; k < got.size(); ++k)
        EXPECT_NEAR(got[k], want[k], c.one_frame + 0.5) << tag << " frame " << k + 1;
    }
  }
}

// A recording cut off keeps the length its header gave: seeks past the real
// end find nothing, and the full pass that follows finds fewer frames than
// asked for, which fails the verification; the frames it found stay.
TEST_F(VerifyMedia, ACutOffVideoFallsBackToTheFullPassAndFails) {
  // Long enough in frames that Run seeks for 6 of them.
  ASSERT_TRUE(testing::makeMedia({"-f", "lavfi", "-i", "testsrc=s=64x64:r=30:d=60", "-c:v",
                                  "libx264", "-preset", "ultrafast", *dir_ / "long.mkv"}));
  const std::string whole = testing::readText(*dir_ / "long.mkv");
  const std::string video = *dir_ / "cut.mkv";
  ASSERT_TRUE(platform::writeFile(video, whole.substr(0, whole.size() / 3)).has_value());
  const auto probe = verify::probeVideo(video);
  ASSERT_TRUE(probe.has_value()) << probe.error().message();
  ASSERT_DOUBLE_EQ(probe->duration_s, 60) << "the header's length";

  const std::string seek = *dir_ / "cut-seek", full = *dir_ / "cut-full";
  ASSERT_TRUE(platform::makeDirs(seek).has_value());
  ASSERT_TRUE(platform::makeDirs(full).has_value());
  // Here the two ways differ on purpose: a seek that finds no frame is an error, while the full
  // pass succeeds with fewer files than asked for. Noticing the shortfall is left to Run.
  EXPECT_FALSE(verify::sampleBySeeking(video, *probe, 6, seek).has_value());
  ASSERT_TRUE(verify::sampleByFullPass(video, *probe, 6, full).has_value());
  const auto want = sampledFrames(full);
  ASSERT_FALSE(want.empty());
  ASSERT_LT(want.size(), 6u);

  const auto r = verify::Run(video, 6, "");
  ASSERT_FALSE(r.has_value());
  // The expected text is built from what the full pass found. With two frames found it reads "4 of
  // 6 frames missing (frame_03.png to ". The "to" takes at least two missing frames; a single one
  // is named alone.
  EXPECT_TRUE(r.error().message().starts_with(video + ": " + std::to_string(6 - want.size()) +
                                              " of 6 frames missing (frame_0" +
                                              std::to_string(want.size() + 1) + ".png to "))
      << r.error().message();
  const auto kept = sampledFrames(*dir_ / "cut-verify");
  ASSERT_EQ(kept.size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k)
    EXPECT_EQ(testing::readText(kept[k]), testing::readText(want[k])) << k;
}

// An MP4 with its index in front, cut after its second frame: the index
// still lists six frames, and only two decode.
TEST_F(VerifyMedia, ACutOffMp4FailsNamingTheMissingFrames) {
  const std::string whole = *dir_ / "six.mp4";
  // 0.2 s at 30 frames a second are the six frames, and +faststart moves the index to the front,
  // where the cut below does not reach it.
  ASSERT_TRUE(
      testing::makeMedia({"-f", "lavfi", "-i", "testsrc=s=64x64:r=30:d=0.2", "-c:v", "libx264",
                          "-preset", "ultrafast", "-movflags", "+faststart", whole}));
  // Asks ffprobe for the byte offset at which each video packet starts, one number to a line. The
  // ultrafast preset uses no B-frames, so the packets are stored in the order in which they are
  // shown.
  const auto positions =
      platform::runCollect({.program = testing::realTool("ffprobe"),
                            .args = {"-v", "error", "-select_streams", "v:0", "-show_entries",
                                     "packet=pos", "-of", "csv=p=0", whole}});
  ASSERT_TRUE(positions.has_value());
  std::vector<std::size_t> starts;
  std::istringstream lines(*positions);
  for (std::string line; std::getline(lines, line);) starts.push_back(std::stoul(line));
  ASSERT_EQ(starts.size(), 6u) << *positions;
  const std::string video = *dir_ / "cut six.mp4";
  // starts[2] is the offset of the third packet, so the copy keeps the index and exactly the first
  // two frames.
  ASSERT_TRUE(
      platform::writeFile(video, testing::readText(whole).substr(0, starts[2])).has_value());

  const auto r = verify::Run(video, 0, "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            video +
                ": 4 of 6 frames missing (frame_03.png to frame_06.png): its frames end before the "
                "0.200 s ffprobe gives for it; the video is cut off or damaged");
  EXPECT_EQ(sampledFrames(*dir_ / "cut six-verify").size(), 2u);
}

// A video whose brightness tells the time (80 grey levels a second, 10
// frames a second, 3 s), with chapters; a frame's time is read back from it.
class VerifyAtTimes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Chapter times are in units of 1/1000 s, so the three chapters cover 0 to 1 s, 1 to 2.5 s and
    // 2.5 to 3 s. The bounds fall on the 0.1 s grid of the frames, which makes the frame before an
    // end differ from the one at it.
    const std::string list = dir_ / "chapters.txt";
    ASSERT_TRUE(
        platform::writeFile(list,
                            ";FFMETADATA1\n"
                            "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=Prompt: go\n"
                            "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2500\ntitle=Bash: a\n"
                            "[CHAPTER]\nTIMEBASE=1/1000\nSTART=2500\nEND=3000\ntitle=Write: b\n"));
    for (const bool chapters : {false, true}) {
      // Frame k is shown at k / 10 s and has brightness 8 * k + 8, from 8 for the first to 240 for
      // the thirtieth. Steps of 8 keep the frames apart despite small rounding, and no value
      // leaves the range of a byte. Both videos get the same picture, so plain.mp4 can serve as
      // the reference for frames of either.
      std::vector<std::string> args = {
          "-f", "lavfi", "-i",
          "color=black:size=64x64:rate=10:duration=3,format=gray,geq=lum='T*80+8'"};
      if (chapters) args.insert(args.end(), {"-f", "ffmetadata", "-i", list, "-map_chapters", "1"});
      args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-qp", "0",
                               dir_ / (chapters ? "chapters.mp4" : "plain.mp4")});
      ASSERT_TRUE(testing::makeMedia(args));
    }
    // Matroska counts time in whole milliseconds.
    ASSERT_TRUE(testing::makeMedia({"-i", dir_ / "plain.mp4", "-c", "copy", dir_ / "plain.mkv"}));
  }
  // Shrinks each frame to a single grey pixel, so the string holds one byte per frame: 30 for the
  // whole video, one for a sampled PNG. A failed run gives an empty string.
  static std::string greys(const std::string& media) {
    return platform::runCollect({.program = testing::realTool("ffmpeg"),
                                 .args = {"-v", "error", "-i", media, "-vf",
                                          "scale=1:1,format=gray", "-f", "rawvideo", "-"}})
        .value_or("");
  }
  // The time a frame shows: that of the video's frame that looks the same.
  double shownTime(const std::string& frame) {
    const std::string all = greys(dir_ / "plain.mp4"), one = greys(frame);
    if (one.size() != 1) return -1;
    std::size_t best = 0;
    for (std::size_t k = 0; k < all.size(); ++k) {
      const auto d = [&](std::size_t i) {
        return std::abs(static_cast<unsigned char>(all[i]) - static_cast<unsigned char>(one[0]));
      };
      if (d(k) < d(best)) best = k;
    }
    return static_cast<double>(best) / 10;
  }
  testing::TempDir dir_;
};

TEST_F(VerifyAtTimes, TakesTheFrameOnScreenAtEachTimeInTheOrderAsked) {
  // The later time comes first, so output sorted by time would fail. 1 falls exactly on a frame
  // and takes it; 0.99 still shows the frame of 0.9.
  const auto mkv = verify::RunAt(dir_ / "plain.mkv", {1, 0.99}, "");
  ASSERT_TRUE(mkv.has_value()) << mkv.error().message();
  EXPECT_DOUBLE_EQ(shownTime(mkv->frames[0]), 1.0);
  EXPECT_DOUBLE_EQ(shownTime(mkv->frames[1]), 0.9);

  // The list holds the edge cases: a time between two frames, the start, a frame's exact time, a
  // moment before it, and the video's full length, which is allowed and gives the last frame, from
  // 2.9 s.
  const auto r = verify::RunAt(dir_ / "plain.mp4", {2.05, 0, 1, 0.99, 3}, "");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const std::vector<double> want = {2.0, 0, 1.0, 0.9, 2.9};
  ASSERT_EQ(r->samples.size(), want.size());
  ASSERT_EQ(r->frames.size(), want.size());
  for (std::size_t k = 0; k < want.size(); ++k) {
    EXPECT_EQ(r->samples[k].frame, r->frames[k]);
    EXPECT_DOUBLE_EQ(shownTime(r->frames[k]), want[k]) << "asked for " << r->samples[k].t_s;
  }
  EXPECT_EQ(
      json::encode(toJson(*r)).find(R"("samples":[{"t_s":2.05,"frame":")") == std::string::npos,
      false);

  // One time past the end fails the whole call, although the 1 beside it is valid.
  const auto late = verify::RunAt(dir_ / "plain.mp4", {1, 3.5}, "");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "no frame at 3.5 s: the video is 3.000 s long");
}

TEST_F(VerifyAtTimes, TakesTheLastFrameOfEachChapter) {
  const auto r = verify::RunChapters(dir_ / "chapters.mp4", dir_ / "out");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->samples.size(), 3u);
  // The ends are 1, 2.5 and 3 s, and the frame wanted is the last one before each. RunAt at 1 s
  // would give the frame of 1.0, which already belongs to the next chapter; here it has to be 0.9.
  const std::vector<std::pair<std::string, double>> want = {
      {"Prompt: go", 0.9}, {"Bash: a", 2.4}, {"Write: b", 2.9}};
  for (std::size_t k = 0; k < want.size(); ++k) {
    EXPECT_EQ(r->samples[k].chapter, want[k].first);
    EXPECT_DOUBLE_EQ(shownTime(r->frames[k]), want[k].second) << want[k].first;
  }
  EXPECT_NE(json::encode(toJson(*r)).find(R"(,"chapter":"Prompt: go"})"), std::string::npos);

  const auto none = verify::RunChapters(dir_ / "plain.mp4", dir_ / "none");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "no chapters in " + dir_ / "plain.mp4");
  EXPECT_FALSE(platform::statPath(dir_ / "none").has_value()) << "nothing made for no answer";
}

}  // namespace
}  // namespace tapeloom::verify

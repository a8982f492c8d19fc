#include "internal/verify/verify.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "tests/support/testing.h"

namespace tapeloom::verify {
namespace {

// A fraction is divided out, so 30000/1001 gives about 29.97. A zero denominator gives 0 instead
// of NaN, and a part that is no number or a second slash makes the whole text unreadable, with no
// partial value kept.
TEST(ParseRate, ReadsFractionsAndPlainNumbers) {
  const std::pair<std::string, double> cases[] = {
      {"30/1", 30},  {"30000/1001", 30000.0 / 1001},
      {"0/0", 0},    {"25", 25},
      {"", 0},       {"1/2/3", 0},
      {"x/2", 0},    {"5/x", 0},
      {"+24/1", 24}, {"2.5", 2.5},
  };
  for (const auto& [text, want] : cases) EXPECT_DOUBLE_EQ(parseRate(text), want) << text;
}

// The encoded text is compared whole, which pins the order of the keys and also that "samples" is
// absent when a result has none. The empty frame list must be written as null, not as [].
TEST(ResultJson, WritesEveryKeyInOrderAndNullForNoFrames) {
  Result r{"v.mp4", "v-verify", {}, Probe{1920, 1080, 30, 10.5, 300, "h264"}};
  EXPECT_EQ(
      json::encode(toJson(r)),
      R"({"video":"v.mp4","out_dir":"v-verify","frames":null,"probe":{"width":1920,"height":1080,)"
      R"("fps":30,"duration_s":10.5,"frame_count":300,"codec":"h264"}})");
  r.frames = {"v-verify/frame_01.png"};
  EXPECT_NE(json::encode(toJson(r)).find(R"("frames":["v-verify/frame_01.png"])"),
            std::string::npos);
}

// Verification against stand-in ffprobe and FFmpeg: the reply decides the probe,
// the arguments show the sampling, the folder shows the frames.
class VerifyStandins : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::writeFile(video_, "not really a video").has_value());
  }
  void reply(const std::string& json) {
    ASSERT_TRUE(platform::writeFile(reply_file_, json).has_value());
  }
  // The log has one argument to a line and a "--" line after each command. The text is cut at the
  // first "-y", the start of the full pass's FFmpeg command, which drops the probe before it but
  // keeps whatever is logged later. A run without such a command gives an empty string.
  std::string ffmpegArgs() {
    const std::string log = testing::readText(dir_ / "log.txt");
    const auto start = log.find("-y\n");
    return start == std::string::npos ? "" : log.substr(start);
  }

  // How FFmpeg is to be given a path: as a file, whatever the name.
  static std::string url(const std::string& path) { return "file:" + platform::absolutePath(path); }

  // Members are initialized in the order they are declared, and the paths and environment settings
  // below are built from dir_, so it has to stay first.
  testing::TempDir dir_;
  // Two dots in the name: the default folder must lose just the last extension and become
  // demo.final-verify.
  std::string video_ = dir_ / "demo.final.mp4";
  std::string reply_file_ = dir_ / "reply.json";
  testing::ScopedEnv path_ = testing::standinPath();
  testing::ScopedEnv log_{"STANDIN_LOG", dir_ / "log.txt"};
  testing::ScopedEnv reply_env_{"STANDIN_PROBE_REPLY", reply_file_};
};

TEST_F(VerifyStandins, SamplesFramesIntoTheDefaultFolder) {
  // The format's 3.1 s differs from the stream's 3.0 s to show which one is used, and "N/A" forces
  // an estimate of the frame count: 30000/1001 * 3 is 89.91, cut to 89. The unknown member "extra"
  // must do no harm.
  reply(R"({"streams":[{"width":1279,"height":719,"r_frame_rate":"30000/1001","nb_frames":"N/A",)"
        R"("duration":"3.000000","codec_name":"h264","extra":[1]}],"format":{"duration":"3.1"}})");
  const std::string out = dir_ / "demo.final-verify";
  ASSERT_TRUE(platform::makeDirs(out).has_value());
  // Leftovers in the folder. frame_01.png and frame_99.png look like sampled frames and have to
  // make way; keep.txt, frame_x.jpg and frame_7.png, with its single digit, do not fit the pattern
  // and must survive.
  for (const char* old :
       {"frame_01.png", "frame_99.png", "keep.txt", "frame_x.jpg", "frame_7.png", "frame_ab.png"}) {
    ASSERT_TRUE(platform::writeFile(platform::pathJoin({out, old}), "old").has_value());
  }
  ASSERT_TRUE(platform::makeDirs(platform::pathJoin({out, "frame_05.png"})).has_value());
  // A link by a frame's name would have FFmpeg write through it.
  ASSERT_TRUE(platform::writeFile(dir_ / "victim.txt", "mine").has_value());
  // The overload with an error code does not throw where links cannot be made; the test then goes
  // on without the link.
  std::error_code linked;
  std::filesystem::create_symlink(dir_ / "victim.txt", platform::pathJoin({out, "frame_03.png"}),
                                  linked);
  const auto r = verify::Run(video_, 4, "");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->video, video_);
  EXPECT_EQ(r->out_dir, out);
  EXPECT_EQ(r->probe.width, 1279);
  EXPECT_DOUBLE_EQ(r->probe.fps, 30000.0 / 1001);
  EXPECT_DOUBLE_EQ(r->probe.duration_s, 3.0);
  EXPECT_EQ(r->probe.frame_count, 89) << "estimated from fps and duration, cut toward zero";
  EXPECT_EQ(r->probe.codec, "h264");
  ASSERT_EQ(r->frames.size(), 4u);
  EXPECT_EQ(r->frames[0], platform::pathJoin({out, "frame_01.png"}));
  EXPECT_EQ(r->frames[3], platform::pathJoin({out, "frame_04.png"}));
  EXPECT_FALSE(platform::statPath(platform::pathJoin({out, "frame_99.png"})).has_value());
  EXPECT_EQ(testing::readText(platform::pathJoin({out, "keep.txt"})), "old");
  EXPECT_EQ(testing::readText(platform::pathJoin({out, "frame_x.jpg"})), "old");
  EXPECT_EQ(testing::readText(platform::pathJoin({out, "frame_7.png"})), "old");
  EXPECT_EQ(testing::readText(dir_ / "victim.txt"), "mine");
  EXPECT_TRUE(platform::statPath(platform::pathJoin({out, "frame_05.png"}))->is_dir);
  // The full command, argument by argument. The rate is frames over duration, 4 / 3.0 = 1.333333,
  // and -frames:v stops FFmpeg at the number asked for.
  EXPECT_EQ(ffmpegArgs(), "-y\n-i\n" + url(video_) + "\n-vf\nfps=1.333333\n-frames:v\n4\n" +
                              url(out) + platform::kPathSeparator + "frame_%02d.png\n--\n");
}

// The seeking FFmpeg commands of a stand-in log: per command, each input's
// seek time and, by input, the file its output writes.
struct SeekCommand {
  std::vector<std::string> seeks;
  std::map<std::size_t, std::string> files;
};
// Splits the log at its "--" lines and keeps the commands that begin with -hide_banner. From each
// it collects the seek time of the inputs that have the expected form and read the given file,
// then the output file that each -map ties to an input number.
std::vector<SeekCommand> seekCommands(const std::string& log, const std::string& input) {
  std::vector<SeekCommand> out;
  std::istringstream lines(log);
  std::vector<std::string> args;
  for (std::string line; std::getline(lines, line);) {
    if (line != "--") {
      args.push_back(line);
      continue;
    }
    if (!args.empty() && args[0] == "-hide_banner") {  // not the probe's
      SeekCommand c;
      for (std::size_t i = 0; i + 5 < args.size(); ++i) {
        // The order of the options counts: FFmpeg applies -ss to the input when it stands before
        // -i, and so jumps there instead of decoding up to that time.
        if (args[i] == "-threads" && args[i + 1] == "1" && args[i + 2] == "-ss" &&
            args[i + 4] == "-i" && args[i + 5] == input) {
          c.seeks.push_back(args[i + 3]);
        }
      }
      for (std::size_t i = 0; i + 6 < args.size(); ++i) {
        if (args[i] != "-map") continue;
        // stoul reads the leading number of a text such as "2:v:0" and ignores the rest, which the
        // next line then checks.
        const std::size_t input = std::stoul(args[i + 1]);
        EXPECT_EQ(args[i + 1], std::to_string(input) + ":v:0");
        EXPECT_EQ(std::vector<std::string>(args.begin() + i + 2, args.begin() + i + 6),
                  (std::vector<std::string>{"-frames:v", "1", "-update", "1"}));
        c.files[input] = args[i + 6];
      }
      out.push_back(std::move(c));
    }
    args.clear();
  }
  return out;
}

// A long video is sampled by one seek per frame, each to just before the end
// of its slot, where the fps filter of the full pass takes its frame from.
// Seeks share FFmpeg processes, one input each, whose outputs map them.
TEST_F(VerifyStandins, SamplesALongVideoBySeeking) {
  reply(R"({"streams":[{"r_frame_rate":"30/1","nb_frames":"18000","duration":"600.000000"}]})");
  const auto r = verify::Run(video_, 3, dir_ / "out");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->frames.size(), 3u);
  const std::string log = testing::readText(dir_ / "log.txt");
  EXPECT_EQ(log.find("-vf"), std::string::npos) << log;
  // Keyed by seek time, so it does not matter in which order the processes were logged or how the
  // seeks were shared among them.
  std::map<std::string, std::string> seen;  // seek time -> frame file
  for (const SeekCommand& c : seekCommands(log, url(video_))) {
    ASSERT_EQ(c.files.size(), c.seeks.size()) << log;
    for (const auto& [input, file] : c.files) {
      ASSERT_LT(input, c.seeks.size()) << log;
      seen[c.seeks[input]] = file;
    }
  }
  const std::string out = url(dir_ / "out") + platform::kPathSeparator;
  // Three frames over 600 s are 200 s apart, and the fps filter rounds to the nearest, so their
  // slots end at 100, 300 and 500 s. One frame of 1/30 s earlier is 99.96666..., with its digits
  // cut after the sixth place and not rounded up.
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"99.966666", out + "frame_01.png"},
                                                      {"299.966666", out + "frame_02.png"},
                                                      {"499.966666", out + "frame_03.png"}}))
      << log;

  // Forty frames: every one written once, several to a process, few at most.
  ASSERT_TRUE(platform::writeFile(dir_ / "log.txt", "").has_value());
  const auto many = verify::Run(video_, 40, dir_ / "many");
  ASSERT_TRUE(many.has_value()) << many.error().message();
  ASSERT_EQ(many->frames.size(), 40u);
  std::set<std::string> files;
  std::size_t widest = 0;
  for (const SeekCommand& c : seekCommands(testing::readText(dir_ / "log.txt"), url(video_))) {
    widest = std::max(widest, c.seeks.size());
    for (const auto& [input, file] : c.files) files.insert(file);
  }
  std::set<std::string> want;
  for (const std::string& f : many->frames)
    want.insert(url(dir_ / "many") + platform::kPathSeparator + std::string(platform::baseName(f)));
  EXPECT_EQ(files, want);
  EXPECT_GE(widest, 2u);
  EXPECT_LE(widest, 8u);
}

TEST_F(VerifyStandins, FallsBackOnMissingValues) {
  struct Case {
    std::string reply;
    std::int64_t frames;
    double duration;
    std::int64_t frame_count;
    std::string rate;
  };
  // The rate is the number of frames over the duration, with 0.1 s as the least duration: 2 frames
  // over 0.05 s give 2 / 0.1 = 20. The estimated count is cut, not rounded: 29.97 * 10.01 is
  // 299.9997 and gives 299. A tag is read as hours, minutes and seconds, so 00:01:02.5 is 62.5 s.
  // The count of -5 is reported as it came and does not limit the 2 frames asked for.
  const Case cases[] = {
      // stream duration 0: the format's; no frame rate: no estimate
      {R"({"streams":[{"duration":"0","nb_frames":"x"}],"format":{"duration":"12"}})", 6, 12, 0,
       "fps=0.500000"},
      // nothing at all: the rate uses 0.1 s, the reported duration stays 0
      {R"({"streams":[{}]})", 0, 0, 0, "fps=60.000000"},
      {R"({"streams":[{"r_frame_rate":"29.97","duration":"10.01"}]})", 6, 10.01, 299,
       "fps=0.599401"},
      // a positive stream duration wins even below 0.1 s; only the rate uses 0.1
      {R"({"streams":[{"nb_frames":"-5","duration":"0.05"}],"format":{"duration":"9"}})", 2, 0.05,
       -5, "fps=20.000000"},
      // Matroska: no stream duration, the stream's tag before the format's
      {R"({"streams":[{"r_frame_rate":"10/1","tags":{"DURATION":"00:01:02.500000000"}}],)"
       R"("format":{"duration":"70.1"}})",
       5, 62.5, 625, "fps=0.080000"},
      {R"({"streams":[{"tags":{"duration":"01:00:00.0","title":"x"}}],"format":{"duration":"1"}})",
       6, 3600, 0, "fps=0.001667"},
      // a tag that is no length, or none, falls through to the format's
      {R"({"streams":[{"tags":{"DURATION":"62.5"}}],"format":{"duration":"70"}})", 7, 70, 0,
       "fps=0.100000"},
      {R"({"streams":[{"duration":"0","tags":{"DURATION":"00:00:00.000"}}],)"
       R"("format":{"duration":"8"}})",
       4, 8, 0, "fps=0.500000"},
  };
  for (const Case& c : cases) {
    reply(c.reply);
    ASSERT_TRUE(platform::writeFile(dir_ / "log.txt", "").has_value());
    const auto r = verify::Run(video_, c.frames, dir_ / "frames");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_DOUBLE_EQ(r->probe.duration_s, c.duration) << c.reply;
    EXPECT_EQ(r->probe.frame_count, c.frame_count) << c.reply;
    // The line breaks on both sides make the rate match as a whole argument.
    EXPECT_NE(ffmpegArgs().find("\n" + c.rate + "\n"), std::string::npos) << ffmpegArgs();
  }
}

TEST_F(VerifyStandins, FailuresLeaveNoFolderWhenTheProbeFails) {
  struct Case {
    std::string reply;
    std::string probe_exit;
    std::string message;
  };
  const Case cases[] = {
      {R"({"streams":[]})", "0", "no video stream found in " + video_},
      {R"({"format":{"duration":"1"}})", "0", "no video stream found in " + video_},
      {"not json", "0", "parse ffprobe: "},
      {R"({"streams":[{"width":"1920"}]})", "0", "parse ffprobe: \"width\" is not an integer"},
      {R"({"streams":[{"duration":5}]})", "0", "parse ffprobe: \"duration\" is not a string"},
      {R"({"streams":[{"tags":{"Duration":2}}]})", "0",
       "parse ffprobe: the \"Duration\" tag is not a string"},
      {R"({"streams":{}})", "0", "parse ffprobe: "},
      {R"([1])", "0", "parse ffprobe: "},
      {"", "1", "ffprobe: exit status 1"},
      // ffprobe -show_error's reply to a file it cannot read.
      {R"({"error":{"code":-1094995529,"string":"Invalid data found when processing input"}})", "1",
       "ffprobe: Invalid data found when processing input (exit status 1)"},
  };
  for (const Case& c : cases) {
    reply(c.reply);
    testing::ScopedEnv exit("STANDIN_PROBE_EXIT", c.probe_exit);
    const auto r = verify::Run(video_, 6, "");
    ASSERT_FALSE(r.has_value()) << c.reply;
    // Compares just the beginning, because some of the expected messages stop where the JSON
    // parser's own words follow.
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
    EXPECT_FALSE(platform::statPath(dir_ / "demo.final-verify").has_value()) << c.reply;
  }

  const auto missing = verify::Run(dir_ / "missing.mp4", 6, "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "video not found: " + (dir_ / "missing.mp4"));
  EXPECT_EQ(missing.error().cause(), nullptr);

  reply(R"({"streams":[{"duration":"2"}]})");
  testing::ScopedEnv fail("STANDIN_EXIT", "2");
  const auto extract = verify::Run(video_, 6, "");
  ASSERT_FALSE(extract.has_value());
  EXPECT_EQ(extract.error().message(), "frame extract: exit status 2");

  ASSERT_TRUE(platform::writeFile(dir_ / "file", "").has_value());
  // A folder cannot be made below a plain file. STANDIN_EXIT is still set, so getting the mkdir
  // error also shows that the folder is made before FFmpeg is started.
  const auto mkdir = verify::Run(video_, 6, platform::pathJoin({dir_ / "file", "sub"}));
  ASSERT_FALSE(mkdir.has_value());
  EXPECT_TRUE(mkdir.error().message().starts_with(
      "mkdir " + platform::pathJoin({dir_ / "file", "sub"}) + ": "));
}

// Fewer frames than asked for mean a video that stops before its length:
// the verification fails, naming the frames that are not there, and leaves
// those that are for a look.
TEST_F(VerifyStandins, MissingFramesFailTheVerification) {
  reply(R"({"streams":[{"duration":"2"}]})");
  struct Case {
    std::string written;
    std::int64_t asked;
    std::string missing;
  };
  const Case cases[] = {
      {"0", 3, "3 of 3 frames missing (frame_01.png to frame_03.png)"},
      {"2", 3, "1 of 3 frames missing (frame_03.png)"},
      {"1", 6, "5 of 6 frames missing (frame_02.png to frame_06.png)"},
  };
  // The cases share one folder and run in this order. The second leaves frame_02.png behind; if
  // the third did not remove it first, it would count 4 missing frames instead of 5.
  for (const Case& c : cases) {
    testing::ScopedEnv written("STANDIN_FRAMES", c.written);
    const auto r = verify::Run(video_, c.asked, dir_ / "out");
    ASSERT_FALSE(r.has_value()) << c.missing;
    EXPECT_EQ(r.error().message(),
              video_ + ": " + c.missing +
                  ": its frames end before the 2.000 s ffprobe gives for it; the video is cut off "
                  "or damaged");
    const std::string first = platform::pathJoin({dir_ / "out", "frame_01.png"});
    EXPECT_EQ(platform::statPath(first).has_value(), c.written != "0") << c.missing;
  }
}

// More frames than the video holds are cut to its frame count.
TEST_F(VerifyStandins, AsksForNoMoreFramesThanTheVideoHolds) {
  struct Case {
    std::string reply;
    std::int64_t asked, sampled;
  };
  // The number asked for is compared with the frame count after the default is filled in: 0
  // becomes 6, and 10 fps * 0.5 s = 5 cuts it to 5. A count of 0 means unknown and sets no limit,
  // so 40 stays 40.
  const Case cases[] = {
      {R"({"streams":[{"nb_frames":"5","duration":"2"}]})", 3000, 5},
      {R"({"streams":[{"nb_frames":"5","duration":"2"}]})", 5, 5},
      {R"({"streams":[{"nb_frames":"5","duration":"2"}]})", 4, 4},
      // estimated: 10 fps for 0.5 s
      {R"({"streams":[{"r_frame_rate":"10/1","duration":"0.5"}]})", 0, 5},
      // no count at all: nothing to cut to
      {R"({"streams":[{"duration":"2"}]})", 40, 40},
  };
  for (const Case& c : cases) {
    reply(c.reply);
    ASSERT_TRUE(platform::writeFile(dir_ / "log.txt", "").has_value());
    const auto r = verify::Run(video_, c.asked, dir_ / "capped");
    ASSERT_TRUE(r.has_value()) << c.reply << ": " << r.error().message();
    EXPECT_EQ(r->frames.size(), static_cast<std::size_t>(c.sampled)) << c.reply;
    // The limit must reach FFmpeg's own arguments too, and not just shorten the returned list.
    EXPECT_NE(ffmpegArgs().find("\n-frames:v\n" + std::to_string(c.sampled) + "\n"),
              std::string::npos)
        << ffmpegArgs();
  }
}

}  // namespace
}  // namespace tapeloom::verify

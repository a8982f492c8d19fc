#include "internal/copies/copies.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "internal/platform/fs.h"

namespace tapeloom::copies {
namespace {

std::string native(std::string s) {
  for (char& c : s) {
    if (c == '/') c = platform::kPathSeparator;
  }
  return s;
}

// Every kind's file for a table of videos, in the order of Kind: the extension
// is the last part's last "." on, the captions are none where they would be
// the video (or its condensed copy) itself, and letter case counts.
TEST(Outputs, EachKindIsNamedBesideTheVideo) {
  struct Case {
    std::string video;
    std::vector<std::string>
        names;  // video, captions, social, condensed, its captions, gif, poster
  };
  const Case cases[] = {
      {"a.mp4",
       {"a.mp4", "a.vtt", "a-social.mp4", "a-condensed.mp4", "a-condensed.vtt", "a.gif",
        "a-poster.png"}},
      {"dir.with.dots/a",
       {"dir.with.dots/a", "dir.with.dots/a.vtt", "dir.with.dots/a-social",
        "dir.with.dots/a-condensed", "dir.with.dots/a-condensed.vtt", "dir.with.dots/a.gif",
        "dir.with.dots/a-poster.png"}},
      {"a.vtt", {"a.vtt", "", "a-social.vtt", "a-condensed.vtt", "", "a.gif", "a-poster.png"}},
      {"a.VTT",
       {"a.VTT", "a.vtt", "a-social.VTT", "a-condensed.VTT", "a-condensed.vtt", "a.gif",
        "a-poster.png"}},
      {"C:\\x\\a.MKV",
       {"C:\\x\\a.MKV", "C:\\x\\a.vtt", "C:\\x\\a-social.MKV", "C:\\x\\a-condensed.MKV",
        "C:\\x\\a-condensed.vtt", "C:\\x\\a.gif", "C:\\x\\a-poster.png"}},
      {"rec/demo.mp4",
       {"rec/demo.mp4", "rec/demo.vtt", "rec/demo-social.mp4", "rec/demo-condensed.mp4",
        "rec/demo-condensed.vtt", "rec/demo.gif", "rec/demo-poster.png"}},
      {"out/clip.mkv",
       {"out/clip.mkv", "out/clip.vtt", "out/clip-social.mkv", "out/clip-condensed.mkv",
        "out/clip-condensed.vtt", "out/clip.gif", "out/clip-poster.png"}},
      {"demo.final.mp4",
       {"demo.final.mp4", "demo.final.vtt", "demo.final-social.mp4", "demo.final-condensed.mp4",
        "demo.final-condensed.vtt", "demo.final.gif", "demo.final-poster.png"}},
      {"rec.old/demo",
       {"rec.old/demo", "rec.old/demo.vtt", "rec.old/demo-social", "rec.old/demo-condensed",
        "rec.old/demo-condensed.vtt", "rec.old/demo.gif", "rec.old/demo-poster.png"}},
      {"demo.",
       {"demo.", "demo.vtt", "demo-social.", "demo-condensed.", "demo-condensed.vtt", "demo.gif",
        "demo-poster.png"}},
      {".mp4",
       {".mp4", ".vtt", "-social.mp4", "-condensed.mp4", "-condensed.vtt", ".gif", "-poster.png"}},
  };
  ASSERT_EQ(outputs().size(), 7u);
  for (std::size_t k = 0; k < outputs().size(); ++k) {
    EXPECT_EQ(outputs()[k].kind, static_cast<Kind>(k)) << "row " << k << " is not its kind's";
  }
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const Output& o : outputs()) got.push_back(nameOf(o.kind, native(c.video)));
    std::vector<std::string> want;
    for (const std::string& n : c.names) want.push_back(native(n));
    EXPECT_EQ(got, want) << c.video;
  }
}

// Makers that only say what they were asked; Reframe waits for the condensed
// copy to start, which it can only do beside it.
class Fakes : public Makers {
 public:
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool condense_seen_from_reframe = false;
  // The poster fails when made from this source.
  std::string poster_fails_from;

  Status AddChapters(const std::string& v, const std::vector<Chapter>&,
                     const std::function<bool()>&) override {
    return note("chapters " + v), Status();
  }
  Status WriteCaptions(const std::string& out, const std::vector<Cue>&) override {
    return note("captions " + out), Status();
  }
  Status Reframe(const std::string& v, const std::string& out, const std::string&,
                 const std::optional<Rect>&, std::int64_t start_ms, const Look&,
                 const std::function<bool()>&) override {
    note("reframe " + v + " " + out + (start_ms ? " from " + std::to_string(start_ms) : ""));
    std::unique_lock lock(mu_);
    condense_seen_from_reframe = cv_.wait_for(lock, std::chrono::seconds(5), [&] {
      return std::find(calls_.begin(), calls_.end(), "condense a.mp4 and a.gif") != calls_.end();
    });
    return {};
  }
  tapeloom::Expected<Screens> FindScreens(const std::string& v, std::int64_t, bool opening_only,
                                          const std::function<bool()>&) override {
    note("screens " + v + (opening_only ? " opening" : ""));
    return Screens{.opening_s = 1, .stills = {{0, 1}, {1, 4}}};
  }
  tapeloom::Expected<Condensed> Condense(const std::string& v, const std::string&, std::int64_t,
                                         const Timeline& keep, const std::vector<Chapter>& chapters,
                                         const std::optional<Beside>& beside,
                                         const std::function<bool()>&) override {
    note("condense " + v + (beside ? " and " + beside->output : ""));
    return Condensed{.duration_ms = 1, .chapters = chapters, .timeline = keep};
  }
  tapeloom::Expected<Gif> MakeGif(const Frames& from, const std::string& out, const GifConfig&,
                                  const std::function<bool()>&) override {
    note("gif " + from.video + " " + out + " " + std::to_string(from.keep.cuts.size()) + " cuts" +
         (from.tried ? ", tried" : ""));
    return Gif{.bytes = 2, .width = 320, .fps = 2};
  }
  Status MakePoster(PosterFrom kind, const std::string& from, const std::optional<Rect>& console,
                    const std::string& out, const std::function<bool()>&) override {
    note(std::string(kind == PosterFrom::FinalScreen ? "poster of the final screen "
                                                     : "poster of the last frame ") +
         from + " " + out +
         (console ? " crop " + std::to_string(console->w) + "x" + std::to_string(console->h) : ""));
    if (from == poster_fails_from) return fail("cut short");
    return {};
  }
  Status Remove(const std::string& path) override { return note("remove " + path), Status(); }

 private:
  void note(std::string call) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(call));
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

// The table's order, walked: the chapters into the video first, its captions,
// the social copy started beside the condensed copy, whose captions and GIF
// follow it, the poster last; each field filled with its kind's name.
TEST(CopyMaking, WalksTheTableInOrderWithTheSocialCopyBeside) {
  Fakes makers;
  const Video video{.path = "a.mp4",
                    .length_ms = 4000,
                    .chapters = {{0, 4000, "Bash: a"}},
                    .cues = {{0, 4000, "Bash: a"}}};
  const Orders orders{.social = SocialConfig{.format = "shorts"},
                      .condense = CondenseConfig{.max_idle_ms = 2000},
                      .gif = GifConfig{},
                      .poster = true};
  const Made made = makeCopies(
      video, orders, makers, [](std::string_view) {}, [] { return false; });
  EXPECT_TRUE(makers.condense_seen_from_reframe) << "the social copy held up the others";
  std::vector<std::string> calls = makers.calls();
  // Where the social copy's call lands among the others is the threads' to say; it
  // starts on the agent's first screen, as the others do.
  const auto reframe =
      std::find(calls.begin(), calls.end(), "reframe a.mp4 a-social.mp4 from 1000");
  ASSERT_NE(reframe, calls.end());
  EXPECT_GT(reframe - calls.begin(), 2) << "started before the captions were written";
  calls.erase(reframe);
  // The screen is looked at twice: up to its opening before the social copy
  // starts, then whole once, for the condensed copy and its GIF, whose first
  // try is made beside the condensed copy.
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "chapters a.mp4", "screens a.mp4 opening", "remove a.vtt", "captions a.vtt",
                       "screens a.mp4", "condense a.mp4 and a.gif", "remove a-condensed.vtt",
                       "captions a-condensed.vtt", "gif a.mp4 a.gif 2 cuts, tried",
                       "poster of the last frame a.mp4 a-poster.png"}));
  for (const Output& o : outputs()) {
    if (!o.made) continue;
    EXPECT_EQ(made.*o.made, nameOf(o.kind, video.path)) << o.field;
  }
}

// The poster is made of the picture of the final screen when the run took
// one, of the video's last frame otherwise or when the picture fails it; either
// cut to the console where known. Each way out of the picture says so.
TEST(CopyMaking, ThePosterIsThePictureOfTheFinalScreenElseTheVideosLastFrame) {
  struct Case {
    std::string name;
    std::string final_screen;
    std::optional<Rect> console;
    std::string fails_from;
    std::vector<std::string> calls;
    std::vector<std::string> said;
    std::string made;
  };
  const Case cases[] = {
      {"picture, console known",
       "final.png",
       Rect{8, 8, 640, 400},
       "",
       {"poster of the final screen final.png a-poster.png crop 640x400"},
       {},
       "a-poster.png"},
      {"picture, console unknown",
       "final.png",
       std::nullopt,
       "",
       {"poster of the final screen final.png a-poster.png"},
       {},
       "a-poster.png"},
      {"no picture",
       "",
       Rect{8, 8, 640, 400},
       "",
       {"poster of the last frame a.mp4 a-poster.png crop 640x400"},
       {"poster: no picture of the final screen \u2014 made of the video's last frame"},
       "a-poster.png"},
      {"a picture that makes none",
       "final.png",
       std::nullopt,
       "final.png",
       {"poster of the final screen final.png a-poster.png",
        "poster of the last frame a.mp4 a-poster.png"},
       {"poster: the picture of the final screen did not make one (cut short) \u2014 made of the "
        "video's last frame"},
       "a-poster.png"},
      {"neither makes one",
       "",
       std::nullopt,
       "a.mp4",
       {"poster of the last frame a.mp4 a-poster.png"},
       {"poster: no picture of the final screen \u2014 made of the video's last frame",
        "poster failed: cut short"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes makers;
    makers.poster_fails_from = c.fails_from;
    std::vector<std::string> said;
    const Made made = makeCopies(
        {.path = "a.mp4", .length_ms = 4000, .console = c.console, .final_screen = c.final_screen},
        {.poster = true}, makers, [&](std::string_view line) { said.emplace_back(line); },
        [] { return false; });
    std::vector<std::string> calls = makers.calls();
    std::erase_if(calls, [](const std::string& call) { return !call.starts_with("poster"); });
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(said, c.said);
    EXPECT_EQ(made.poster_output, c.made);
  }
}

}  // namespace
}  // namespace tapeloom::copies

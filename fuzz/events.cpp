// What the agent's hooks logged, or its transcript (the first byte chooses),
// through the readers that place its steps on the video, and the steps through
// the chapter and caption writers: every summary one short line, the steps in
// time order, the chapters in order inside the video, every caption cue's text
// free of a line break or a "-->", and no fault that the sanitizers see.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support.h"
#include "internal/agent/events.h"
#include "internal/copies/captions.h"
#include "internal/copies/chapters.h"
#include "internal/ffmpeg/ffmpeg.h"

using namespace tapeloom;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  constexpr std::int64_t kLength = 600000;
  const auto events = data[0] % 2 == 0 ? agent::eventsFromHookLog(text, 1000, "/w")
                                       : agent::eventsFromTranscript(text, 1000, "/w");
  for (std::size_t i = 0; i < events.size(); ++i) {
    const std::string& s = events[i].summary;
    fuzz::check(s.find_first_of("\r\n") == std::string::npos, "a summary is one line");
    fuzz::check(s.size() <= 80 + std::string_view("\u2026").size(), "a summary is short");
    fuzz::check(i == 0 || events[i - 1].t_ms <= events[i].t_ms, "the steps come in time order");
  }
  (void)json::encode(agent::toJson(events));
  const auto chapters = agent::chaptersOf(events, kLength);
  for (std::size_t i = 0; i < chapters.size(); ++i) {
    const copies::Chapter& c = chapters[i];
    fuzz::check(0 <= c.start_ms && c.start_ms < c.end_ms && c.end_ms <= kLength,
                "a chapter lies inside the video");
    fuzz::check(i == 0 || chapters[i - 1].end_ms <= c.start_ms, "chapters do not overlap");
  }
  (void)copies::ffmetadata(chapters);
  const std::string vtt = copies::webVtt(chapters);
  // Each cue is a blank line, its timing line, then its one line of text.
  std::size_t lines = 0;
  for (std::size_t at = 0; at < vtt.size(); ++lines) {
    const std::size_t eol = vtt.find('\n', at);
    const std::string_view line(vtt.data() + at, eol - at);
    if (lines > 1 && lines % 3 == 1) {
      fuzz::check(line.find("-->") == std::string_view::npos, "cue text never reads as timing");
    }
    at = eol + 1;
  }
  fuzz::check(lines == 1 + 3 * chapters.size(), "one cue of one line per chapter");
  (void)agent::parseRfc3339(text);
  (void)ffmpeg::inputStartMicros(text);
  return 0;
}

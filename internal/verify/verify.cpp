#include "internal/verify/verify.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "internal/ffmpeg/ffmpeg.h"
#include "internal/platform/envelope.h"
#include "internal/platform/fs.h"
#include "internal/platform/interrupt.h"
#include "internal/platform/process.h"

namespace tapeloom::verify {
namespace {

std::optional<double> parseFloat(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> parseInt(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The reply of ffprobe, member by member: missing or null leaves the value
// empty, a member of the wrong JSON type is a decoding error.
struct Reply {
  struct Stream {
    std::int64_t width = 0, height = 0;
    std::string rate, nb_frames, duration, codec_name;
    std::string duration_tag;  // Matroska's own length of the stream, "HH:MM:SS.fffffffff"
  };
  std::vector<Stream> streams;
  std::string format_duration;
  std::string error;  // ffprobe's own explanation of a failure (-show_error)
};

using Json = nlohmann::json;

Status readInt(const Json& obj, const char* key, std::int64_t& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_number_integer()) return fail(std::string("\"") + key + "\" is not an integer");
  out = it->get<std::int64_t>();
  return {};
}

Status readText(const Json& obj, const char* key, std::string& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return fail(std::string("\"") + key + "\" is not a string");
  out = it->get<std::string>();
  return {};
}

// ffprobe picks a tag by its name in any letter case, and writes it as the
// file has it.
bool isDurationTag(std::string_view key) {
  constexpr std::string_view kName = "DURATION";
  return std::equal(key.begin(), key.end(), kName.begin(), kName.end(), [](char a, char b) {
    return std::toupper(static_cast<unsigned char>(a)) == b;
  });
}

Status readStream(const Json& s, Reply::Stream& out) {
  if (s.is_null()) return {};
  if (!s.is_object()) return fail("a stream is not an object");
  for (auto st :
       {readInt(s, "width", out.width), readInt(s, "height", out.height),
        readText(s, "r_frame_rate", out.rate), readText(s, "nb_frames", out.nb_frames),
        readText(s, "duration", out.duration), readText(s, "codec_name", out.codec_name)}) {
    if (!st) return st;
  }
  if (const auto tags = s.find("tags"); tags != s.end() && tags->is_object()) {
    for (const auto& [key, value] : tags->items()) {
      if (!isDurationTag(key) || value.is_null()) continue;
      if (!value.is_string()) return fail("the \"" + key + "\" tag is not a string");
      out.duration_tag = value.get<std::string>();
    }
  }
  return {};
}

// A length written as a clock, "00:01:02.500000000", in seconds.
std::optional<double> parseClock(std::string_view text) {
  const std::size_t first = text.find(':'), second = text.find(':', first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return std::nullopt;
  const auto hours = parseInt(text.substr(0, first));
  const auto minutes = parseInt(text.substr(first + 1, second - first - 1));
  const auto seconds = parseFloat(text.substr(second + 1));
  if (!hours || !minutes || !seconds) return std::nullopt;
  return static_cast<double>(*hours) * 3600 + static_cast<double>(*minutes) * 60 + *seconds;
}

tapeloom::Expected<Reply> decodeReply(const std::string& text) {
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  Reply reply;
  if (doc.is_null()) return reply;
  if (!doc.is_object()) return fail("the reply is not an object");
  if (const auto it = doc.find("streams"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return fail("\"streams\" is not a list");
    for (const Json& s : *it) {
      Reply::Stream out;
      if (auto st = readStream(s, out); !st) return std::unexpected(st.error());
      reply.streams.push_back(std::move(out));
    }
  }
  if (const auto it = doc.find("format"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return fail("\"format\" is not an object");
    if (auto st = readText(*it, "duration", reply.format_duration); !st)
      return std::unexpected(st.error());
  }
  if (const auto it = doc.find("error"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return fail("\"error\" is not an object");
    if (auto st = readText(*it, "string", reply.error); !st) return std::unexpected(st.error());
  }
  return reply;
}

// FFmpeg and ffprobe read the front of a name as a protocol ("concat:a|b",
// "subfile,,start,0,end,0,,:x.mp4" opens x.mp4) or as an option ("-x.mp4");
// the file protocol named in front of the whole path leaves nothing of the
// name to read that way. Making the path whole cleans it, which is what the
// system would open but for "..": after a link, POSIX climbs from where the
// link leads, so such a path is resolved instead.
std::string fileUrl(const std::string& path) {
  bool climbs = false;
  for (std::size_t start = 0; start <= path.size() && !climbs;) {
    std::size_t end = start;
    while (end < path.size() && !platform::isPathSeparator(path[end])) ++end;
    climbs = path.compare(start, end - start, "..") == 0;
    start = end + 1;
  }
  if (climbs) {
    if (auto real = platform::realPath(path)) return "file:" + *real;
  }
  return "file:" + platform::absolutePath(path);
}

std::string defaultOutDir(const std::string& video) {
  const std::string_view base = platform::baseName(video);
  const std::string_view ext = platform::extension(video);
  const std::string stem(base.substr(0, base.size() - std::min(ext.size(), base.size())));
  return platform::pathJoin({platform::dirName(video), stem + "-verify"});
}

// The number of a name FFmpeg's frame_%02d.png gives (two digits or more), or
// nothing for any other name.
std::optional<std::uint64_t> frameNumber(std::string_view name) {
  constexpr std::string_view kStem = "frame_", kExt = ".png";
  if (!name.starts_with(kStem) || !name.ends_with(kExt)) return std::nullopt;
  const std::string_view digits =
      name.substr(kStem.size(), name.size() - kStem.size() - kExt.size());
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.size() < 2 || ec != std::errc() || end != digits.data() + digits.size() ||
      digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return n;
}

// The frames in the folder, in their order. The sampled frames are the plain
// files; `any_kind` adds what else bears such a name (a link above all, which
// FFmpeg would write through), so that it can be cleared first.
std::vector<std::string> frameNames(const std::string& dir, bool any_kind = false) {
  std::vector<std::pair<std::uint64_t, std::string>> found;
  if (auto entries = platform::listDir(dir)) {
    for (const auto& e : *entries) {
      const auto n = frameNumber(e.name);
      if (n && (e.is_regular || (any_kind && !e.is_dir))) found.emplace_back(*n, e.name);
    }
  }
  // frame_%02d.png widens past 99 (frame_100.png), so byte order would put
  // frame_100 before frame_11: the number in the name decides.
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  for (auto& [n, name] : found) names.push_back(std::move(name));
  return names;
}

std::string frameName(std::int64_t number) {
  char name[32];
  std::snprintf(name, sizeof name, "frame_%02lld.png", static_cast<long long>(number));
  return name;
}

// Where FFmpeg's fps filter takes output frame k from: it keeps, for each of
// the n slots, the last frame whose time rounds into the slot, which is the
// last one before (k + 0.5) * duration / n. A seek lands on the first frame at
// or after the time asked for, so asking one frame earlier finds that one (a
// variable frame rate can still land a frame late).
double seekTime(const Probe& probe, std::int64_t k, std::int64_t n) {
  const double slot_end =
      (static_cast<double>(k) + 0.5) * probe.duration_s / static_cast<double>(n);
  const double frame = probe.fps > 0 ? 1 / probe.fps : 0;
  // -ss counts whole microseconds; rounding down keeps a time that falls on a
  // frame from landing just past it.
  return std::max(0.0, std::floor((slot_end - frame) * 1e6) / 1e6);
}

// A seek starts FFmpeg and decodes from the keyframe before its time, up to
// 250 frames apart in x264's default; a short video, or many frames of one,
// decodes sooner in one pass. A count ffprobe could not give leaves the
// length in doubt, so that video takes the pass too.
bool seekingPaysOff(const Probe& probe, std::int64_t n) {
  constexpr std::int64_t kFramesPerSeek = 250;
  return probe.duration_s > 0 && probe.frame_count / kFramesPerSeek >= n;
}

// Each seek decodes on one thread, and as many run at once as there are
// cores (at least two): the decoder's own frame threads only add waiting to a
// run of frames that each depend on the one before. Six seeks into a 1080p
// video on two cores: 2.7 s, against 3.3 s with the decoder's threads and
// 4.5 s one after another.
std::size_t parallelSeeks() {
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

// Seeks share an FFmpeg process, one input each, so that FFmpeg starts once
// per core rather than once per frame (six seeks: 2.5 s against 2.7 s); a
// bound keeps the decoders that one process holds at once few.
constexpr std::size_t kSeeksPerProcess = 8;

}  // namespace

namespace {

// One frame per time, the first at or after it, into frame_01.png and on.
Status seekFrames(const std::string& video, const std::vector<double>& times,
                  const std::string& dir) {
  auto ffmpeg = ffmpeg::Find();
  if (!ffmpeg) return std::unexpected(std::move(ffmpeg.error()));
  const std::size_t count = times.size();
  const std::size_t workers = parallelSeeks();
  const std::size_t groups =
      std::max(std::min(workers, count), (count + kSeeksPerProcess - 1) / kSeeksPerProcess);
  struct Group {
    platform::Process process;
    std::vector<std::string> files;
  };
  std::vector<Group> running;
  const std::string input_url = fileUrl(video), dir_url = fileUrl(dir);
  const auto finishOldest = [&]() -> Status {
    Group group = std::move(running.front());
    running.erase(running.begin());
    if (auto st = group.process.wait(); !st) return st;
    for (const std::string& file : group.files) {
      if (!platform::statPath(file)) return fail("no frame in " + file);
    }
    return {};
  };
  for (std::size_t g = 0; g < groups; ++g) {
    if (running.size() == workers) {
      if (auto st = finishOldest(); !st) return st;
    }
    // A banner per process would bury the log; errors still come through.
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-y"};
    std::vector<std::string> outputs, files;
    std::size_t input = 0;
    for (std::size_t k = g; k < count; k += groups, ++input) {
      char at[64];
      std::snprintf(at, sizeof at, "%.6f", times[k]);
      args.insert(args.end(), {"-threads", "1", "-ss", at, "-i", input_url});
      const std::string name = frameName(static_cast<std::int64_t>(k) + 1);
      const std::string file = platform::pathJoin({dir, name});
      // -update 1 writes the name as it is, so neither "%" in the folder nor
      // the number in the name is read as a pattern.
      outputs.insert(outputs.end(), {"-map", std::to_string(input) + ":v:0", "-frames:v", "1",
                                     "-update", "1", dir_url + platform::kPathSeparator + name});
      files.push_back(file);
    }
    args.insert(args.end(), outputs.begin(), outputs.end());
    auto p = platform::Process::start(ffmpeg::helper(*ffmpeg, std::move(args)));
    if (!p) return std::unexpected(std::move(p.error()));
    running.push_back({std::move(*p), std::move(files)});
  }
  while (!running.empty()) {
    if (auto st = finishOldest(); !st) return st;
  }
  return {};
}

// A video's chapters as ffprobe lists them.
struct ChapterMark {
  double start_s = 0, end_s = 0;
  std::string title;
};

tapeloom::Expected<std::vector<ChapterMark>> decodeChapters(const std::string& text) {
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  std::vector<ChapterMark> marks;
  if (!doc.is_object()) return fail("the reply is not an object");
  const auto list = doc.find("chapters");
  if (list == doc.end() || list->is_null()) return marks;
  if (!list->is_array()) return fail("\"chapters\" is not a list");
  for (const Json& c : *list) {
    if (!c.is_object()) return fail("a chapter is not an object");
    std::string start, end, title;
    for (auto st : {readText(c, "start_time", start), readText(c, "end_time", end)}) {
      if (!st) return std::unexpected(st.error());
    }
    if (const auto tags = c.find("tags"); tags != c.end() && tags->is_object()) {
      if (auto st = readText(*tags, "title", title); !st) return std::unexpected(st.error());
    }
    const auto s = parseFloat(start), e = parseFloat(end);
    if (!s || !e) return fail("a chapter has no start or end time");
    marks.push_back({*s, *e, std::move(title)});
  }
  return marks;
}

tapeloom::Expected<std::vector<ChapterMark>> readChapters(const std::string& video) {
  auto probe = ffmpeg::FindProbe();
  if (!probe) return std::unexpected(std::move(probe.error()));
  platform::Command cmd =
      ffmpeg::helper(*probe, {"-v", "quiet", "-show_chapters", "-of", "json", fileUrl(video)});
  cmd.out = platform::Stdio::Collect;
  cmd.err = platform::Stdio::Null;
  auto out = platform::runCollect(cmd);
  if (!out) return fail("ffprobe", std::move(out.error()));
  auto marks = decodeChapters(*out);
  if (!marks) return fail("parse ffprobe", std::move(marks.error()));
  return marks;
}

// Where to seek for the frame on screen at a time: the last one that starts
// at or before it. A seek lands on the first frame at or after the time
// asked for, so it asks just after the frame before: 1 ms after, since FFmpeg
// compares in the stream's time base and keeps a frame that rounds onto the
// time (Matroska counts whole ms). The last frame stands for the very end.
double shownAt(const Probe& probe, double t) {
  const double frame = probe.fps > 0 ? 1 / probe.fps : 0;
  const double last = std::max(0.0, probe.duration_s - frame);
  return std::clamp(std::floor((t - frame + 0.001) * 1e6) / 1e6, 0.0, last);
}

// A video that stops short of the length it gives (a recording cut off, a
// damaged file) passes the probe, which reads the header, and FFmpeg's full
// pass then writes only the frames it could decode: fewer files than asked
// for are the only sign of it, and too important to leave to the caller.
Status allFramesThere(const std::string& video, const Probe& probe, std::int64_t n,
                      const std::string& dir) {
  const std::vector<std::string> there = frameNames(dir);
  std::vector<std::int64_t> missing;
  for (std::int64_t k = 1; k <= n; ++k) {
    if (std::find(there.begin(), there.end(), frameName(k)) == there.end()) missing.push_back(k);
  }
  if (missing.empty()) return {};
  std::string which = frameName(missing.front());
  if (missing.back() - missing.front() + 1 == static_cast<std::int64_t>(missing.size())) {
    if (missing.size() > 1) which += " to " + frameName(missing.back());
  } else {
    for (std::size_t i = 1; i < missing.size(); ++i) which += ", " + frameName(missing[i]);
  }
  char length[64];
  std::snprintf(length, sizeof length, "%.3f", probe.duration_s);
  return fail(video + ": " + std::to_string(missing.size()) + " of " + std::to_string(n) +
              " frames missing (" + which + "): its frames end before the " + length +
              " s ffprobe gives for it; the video is cut off or damaged");
}

// The video probed and the folder made ready, as for every kind of sampling.
tapeloom::Expected<Probe> prepare(const std::string& video, const std::string& dir) {
  if (!platform::statPath(video)) return fail("video not found: " + video);
  auto probe = probeVideo(video);
  if (!probe) return std::unexpected(std::move(probe.error()));
  if (auto st = platform::makeDirs(dir); !st) return fail("mkdir " + dir, std::move(st.error()));
  for (const std::string& name : frameNames(dir, true))
    (void)platform::removeFile(platform::pathJoin({dir, name}));
  return probe;
}

// Frames at the times given, one sample each.
tapeloom::Expected<Result> sampleAt(const std::string& video, const Probe& probe,
                                    const std::string& dir, std::vector<Sample> samples) {
  std::vector<double> seeks;
  for (const Sample& s : samples) {
    if (s.t_s > probe.duration_s + 1e-6) {
      char why[128];
      std::snprintf(why, sizeof why, "no frame at %g s: the video is %.3f s long", s.t_s,
                    probe.duration_s);
      return fail(why);
    }
    seeks.push_back(shownAt(probe, s.t_s));
  }
  if (auto st = seekFrames(video, seeks, dir); !st) {
    if (const std::string by = platform::interruptedBy(); !by.empty()) {
      return std::unexpected(platform::interruptionError(by));
    }
    return fail("frame extract", std::move(st.error()));
  }
  Result r{video, dir, {}, probe, {}};
  for (std::size_t k = 0; k < samples.size(); ++k) {
    samples[k].frame = platform::pathJoin({dir, frameName(static_cast<std::int64_t>(k) + 1)});
    r.frames.push_back(samples[k].frame);
  }
  r.samples = std::move(samples);
  return r;
}

}  // namespace

Status sampleBySeeking(const std::string& video, const Probe& probe, std::int64_t n,
                       const std::string& dir) {
  std::vector<double> times;
  for (std::int64_t k = 0; k < n; ++k) times.push_back(seekTime(probe, k, n));
  return seekFrames(video, times, dir);
}

Status sampleByFullPass(const std::string& video, const Probe& probe, std::int64_t n,
                        const std::string& dir) {
  const double duration = probe.duration_s < 0.1 ? 0.1 : probe.duration_s;
  char rate[64];
  std::snprintf(rate, sizeof rate, "fps=%.6f", static_cast<double>(n) / duration);
  const std::string pattern =
      ffmpeg::escapePattern(fileUrl(dir)) + platform::kPathSeparator + "frame_%02d.png";
  return ffmpeg::Run(
      {"-y", "-i", fileUrl(video), "-vf", rate, "-frames:v", std::to_string(n), pattern});
}

double parseRate(std::string_view rate) {
  const std::size_t slash = rate.find('/');
  if (slash != std::string_view::npos && rate.find('/', slash + 1) == std::string_view::npos) {
    const double num = parseFloat(rate.substr(0, slash)).value_or(0);
    const double den = parseFloat(rate.substr(slash + 1)).value_or(0);
    return den == 0 ? 0 : num / den;
  }
  if (slash != std::string_view::npos) return 0;
  return parseFloat(rate).value_or(0);
}

tapeloom::Expected<Probe> probeVideo(const std::string& video) {
  auto probe = ffmpeg::FindProbe();
  if (!probe) return std::unexpected(std::move(probe.error()));
  // -show_error puts ffprobe's reason for a failure into the reply; its log
  // would only repeat it.
  platform::Command cmd = ffmpeg::helper(
      *probe, {"-v", "quiet", "-show_error", "-select_streams", "v:0", "-show_entries",
               "stream=width,height,r_frame_rate,nb_frames,duration,codec_name:"
               "stream_tags=DURATION:format=duration",
               "-of", "json", fileUrl(video)});
  cmd.out = platform::Stdio::Collect;
  cmd.err = platform::Stdio::Null;
  auto started = platform::Process::start(cmd);
  if (!started) return fail("ffprobe", std::move(started.error()));
  auto out = started->readOutput();
  if (auto st = started->wait(); !st) {
    const auto said = out ? decodeReply(*out) : std::unexpected(out.error());
    if (!said || said->error.empty()) return fail("ffprobe", std::move(st.error()));
    return fail("ffprobe", Error(said->error + " (" + st.error().message() + ")"));
  }
  if (!out) return fail("ffprobe", std::move(out.error()));
  auto reply = decodeReply(*out);
  if (!reply) return fail("parse ffprobe", std::move(reply.error()));
  if (reply->streams.empty()) return fail("no video stream found in " + video);

  const Reply::Stream& s = reply->streams.front();
  Probe p;
  p.width = s.width;
  p.height = s.height;
  p.codec = s.codec_name;
  p.fps = parseRate(s.rate);
  // Matroska gives no stream duration, and its format's is the longest
  // stream's: audio that runs on past the picture would spread the samples
  // past the last frame. Its tag has the picture's own length.
  if (const auto d = parseFloat(s.duration); d && *d > 0) {
    p.duration_s = *d;
  } else if (const auto tag = parseClock(s.duration_tag); tag && *tag > 0) {
    p.duration_s = *tag;
  } else if (const auto fd = parseFloat(reply->format_duration)) {
    p.duration_s = *fd;
  }
  if (const auto n = parseInt(s.nb_frames)) {
    p.frame_count = *n;
  } else if (p.fps > 0) {
    const double estimate = std::trunc(p.fps * p.duration_s);
    // Out of range (an infinite duration, say) has no meaningful count.
    if (std::isfinite(estimate) && std::fabs(estimate) < 9.2e18)
      p.frame_count = static_cast<std::int64_t>(estimate);
  }
  return p;
}

tapeloom::Expected<Result> RunAt(const std::string& video, const std::vector<double>& seconds,
                                 const std::string& out_dir) {
  const std::string dir = out_dir.empty() ? defaultOutDir(video) : out_dir;
  auto probe = prepare(video, dir);
  if (!probe) return std::unexpected(std::move(probe.error()));
  std::vector<Sample> samples;
  for (double t : seconds) samples.push_back({.t_s = t});
  return sampleAt(video, *probe, dir, std::move(samples));
}

tapeloom::Expected<Result> RunChapters(const std::string& video, const std::string& out_dir) {
  if (!platform::statPath(video)) return fail("video not found: " + video);
  auto marks = readChapters(video);
  if (!marks) return std::unexpected(std::move(marks.error()));
  if (marks->empty()) return fail("no chapters in " + video);
  const std::string dir = out_dir.empty() ? defaultOutDir(video) : out_dir;
  auto probe = prepare(video, dir);
  if (!probe) return std::unexpected(std::move(probe.error()));
  std::vector<Sample> samples;
  // The settled screen a step left behind: the last frame before the next
  // step began.
  for (const ChapterMark& m : *marks) {
    // To the ms, as chapters count: no binary fraction noise in the answer.
    const double t = std::round(std::max(m.start_s, m.end_s - 0.001) * 1000) / 1000;
    samples.push_back(
        {.t_s = std::min(t, probe->duration_s), .chapter = m.title, .in_chapter = true});
  }
  return sampleAt(video, *probe, dir, std::move(samples));
}

tapeloom::Expected<Result> Run(const std::string& video, std::int64_t frames,
                               const std::string& out_dir) {
  const std::string dir = out_dir.empty() ? defaultOutDir(video) : out_dir;
  auto probe = prepare(video, dir);
  if (!probe) return std::unexpected(std::move(probe.error()));

  std::int64_t n = frames <= 0 ? 6 : frames;
  // Past the video's own frames the fps filter only repeats them: 3000 of a
  // 120-frame video would be 3000 files, 57 MB, showing nothing more.
  if (probe->frame_count > 0 && n > probe->frame_count) {
    envelope::progress("verify: the video has " + std::to_string(probe->frame_count) +
                       " frames; sampling " + std::to_string(probe->frame_count) + ", not " +
                       std::to_string(n));
    n = probe->frame_count;
  }
  // Seeking costs one short decode per frame instead of decoding the whole
  // video; it needs the length, and a file shorter than its header says (a
  // recording cut off) leaves a seek with no frame: both go the full way.
  if (!seekingPaysOff(*probe, n) || !sampleBySeeking(video, *probe, n, dir)) {
    // Seeks ended by a request to stop are no reason to decode the whole video.
    if (const std::string by = platform::interruptedBy(); !by.empty()) {
      return std::unexpected(platform::interruptionError(by));
    }
    for (const std::string& name : frameNames(dir, true))
      (void)platform::removeFile(platform::pathJoin({dir, name}));
    if (auto st = sampleByFullPass(video, *probe, n, dir); !st)
      return fail("frame extract", std::move(st.error()));
  }

  if (auto st = allFramesThere(video, *probe, n, dir); !st) return std::unexpected(st.error());

  Result r{video, dir, {}, *probe, {}};
  for (const std::string& name : frameNames(dir))
    r.frames.push_back(platform::pathJoin({dir, name}));
  return r;
}

json::Value toJson(const Result& r) {
  json::Value frames = nullptr;
  if (!r.frames.empty()) frames = json::Array(r.frames.begin(), r.frames.end());
  const Probe& p = r.probe;
  std::vector<json::Member> members = {
      {"video", r.video},
      {"out_dir", r.out_dir},
      {"frames", frames},
      {"probe", json::Value::record({{"width", p.width},
                                     {"height", p.height},
                                     {"fps", p.fps},
                                     {"duration_s", p.duration_s},
                                     {"frame_count", p.frame_count},
                                     {"codec", p.codec}})},
  };
  if (!r.samples.empty()) {
    json::Array samples;
    for (const Sample& s : r.samples) {
      std::vector<json::Member> sample = {{"t_s", s.t_s}, {"frame", s.frame}};
      if (s.in_chapter) sample.emplace_back("chapter", s.chapter);
      samples.push_back(json::Value::record(std::move(sample)));
    }
    members.emplace_back("samples", std::move(samples));
  }
  return json::Value::record(std::move(members));
}

}  // namespace tapeloom::verify

#include "internal/copies/social.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>

#include "internal/copies/checks.h"
#include "internal/ffmpeg/ffmpeg.h"
#include "internal/platform/fs.h"
#include "internal/platform/text.h"
#include "internal/verify/verify.h"

namespace tapeloom::copies {
namespace {

// The console is looked at five times a second, at a quarter of its width and
// half its height: enough to tell a character's change from a line's and a
// settled line from a spinner, at a fraction of the cost of the copy itself.
constexpr double kLooksPerSecond = 5;
constexpr int kWidthDivisor = 4, kHeightDivisor = 2;
// A terminal's capitals stand about this much of its row pitch high (21 of
// 37 pixels in a 1080p xterm, similar in the Windows console).
constexpr double kCapitalPerRow = 0.57;
constexpr double kFps = 30;

std::int64_t even(std::int64_t v) {
  return v / 2 * 2;
}

std::string cropArg(const Rect& r) {
  return "crop=" + std::to_string(r.w) + ":" + std::to_string(r.h) + ":" + std::to_string(r.x) +
         ":" + std::to_string(r.y);
}

// The part of the video a rectangle covers, on even numbers (4:2:0 video
// halves them for colour); nothing when too little of it is on the video.
std::optional<Rect> onVideo(const Rect& r, std::int64_t w, std::int64_t h) {
  if (r.w <= 0 || r.h <= 0) return std::nullopt;
  const std::int64_t x0 = even(std::clamp<std::int64_t>(r.x, 0, w));
  const std::int64_t y0 = even(std::clamp<std::int64_t>(r.y, 0, h));
  const std::int64_t x1 = std::clamp<std::int64_t>(r.x + r.w, 0, w);
  const std::int64_t y1 = std::clamp<std::int64_t>(r.y + r.h, 0, h);
  const Rect out{x0, y0, even(x1 - x0), even(y1 - y0)};
  if (out.w < 16 || out.h < 16) return std::nullopt;
  return out;
}

std::string number(double v) {
  char s[32];
  std::snprintf(s, sizeof s, "%.2f", v);
  return s;
}

std::vector<std::string> seekArgs(std::int64_t start_ms) {
  if (start_ms <= 0) return {};
  char start[32];
  std::snprintf(start, sizeof start, "%.3f", static_cast<double>(start_ms) / 1000);
  return {"-ss", start};
}

// The console as the copy sees it: its ink, five looks a second from start_ms
// on, and the terminal's background colour.
struct Looked {
  Inked inked;
  std::uint32_t background = 0;
};

// The commonest colour of a picture (RGB, 3 bytes a pixel): a terminal fills
// most of its window with its background.
std::uint32_t commonColour(std::string_view rgb) {
  std::map<std::uint32_t, int> count;
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
    ++count[static_cast<std::uint32_t>(static_cast<unsigned char>(rgb[i])) << 16 |
            static_cast<std::uint32_t>(static_cast<unsigned char>(rgb[i + 1])) << 8 |
            static_cast<unsigned char>(rgb[i + 2])];
  }
  return std::max_element(count.begin(), count.end(),
                          [](const auto& a, const auto& b) { return a.second < b.second; })
      ->first;
}

// One pass over the video gives both: the pictures come in colour, and the
// ink is told from the first one's background by grey level.
Expected<Looked> lookAtConsole(const std::string& video, const Rect& area, std::int64_t start_ms,
                               const std::function<bool()>& cancelled) {
  Looked l;
  Inked& s = l.inked;
  s.w = static_cast<int>(std::max<std::int64_t>(16, area.w / kWidthDivisor));
  s.h = static_cast<int>(std::max<std::int64_t>(16, area.h / kHeightDivisor));
  s.fps = kLooksPerSecond;
  const std::size_t pixels = static_cast<std::size_t>(s.w) * s.h;
  std::string pending, grey(pixels, '\0');
  int background = -1;
  const auto take = [&](std::string_view piece) {
    pending.append(piece);
    std::size_t at = 0;
    for (; pending.size() - at >= 3 * pixels; at += 3 * pixels) {
      const std::string_view rgb(pending.data() + at, 3 * pixels);
      for (std::size_t i = 0; i < pixels; ++i) {
        grey[i] = static_cast<char>((static_cast<unsigned char>(rgb[3 * i]) +
                                     static_cast<unsigned char>(rgb[3 * i + 1]) +
                                     static_cast<unsigned char>(rgb[3 * i + 2])) /
                                    3);
      }
      if (background < 0) {
        background = commonGrey(grey);
        l.background = commonColour(rgb);
      }
      s.pictures.push_back(inkOf(grey, s.w, s.h, background));
    }
    pending.erase(0, at);
    return true;
  };
  std::vector<std::string> args = {"-hide_banner", "-nostats", "-v", "error"};
  for (std::string& a : seekArgs(start_ms)) args.push_back(std::move(a));
  // The accurate conversion gives the colour FFmpeg's own pad and scale give
  // the same video; the quicker one is a few levels off, a visible edge.
  args.insert(args.end(), {"-i", ffmpeg::fileArg(video), "-map", "0:v:0", "-vf",
                           cropArg(area) + ",fps=" + number(kLooksPerSecond) +
                               ",scale=" + std::to_string(s.w) + ":" + std::to_string(s.h) +
                               ":flags=area+accurate_rnd+full_chroma_int,format=rgb24",
                           "-f", "rawvideo", "-"});
  if (auto st = ffmpeg::Read(args, take, cancelled); !st) {
    return fail("look at the console", std::move(st.error()));
  }
  if (s.pictures.empty()) return fail("look at the console: no picture");
  return l;
}

// The sum over the pans of each one's share of a crop value, eased: one flat
// expression that FFmpeg evaluates per frame, however many pans there are.
std::string eased(const Path& path, double Crop::*value) {
  std::string e = number(path.first.*value);
  for (const Pan& p : path.pans) {
    const double d = p.end.*value - p.start.*value;
    if (std::abs(d) < 0.005) continue;
    const std::string u =
        "clip((on-" + std::to_string(p.from) + ")/" + std::to_string(p.to - p.from) + ",0,1)";
    e += "+" + number(d) + "*" + u + "*" + u + "*(3-2*" + u + ")";
  }
  return e;
}

std::string hexColour(std::uint32_t rgb) {
  char s[16];
  std::snprintf(s, sizeof s, "0x%06X", rgb & 0xFFFFFF);
  return s;
}

// ASS's colours are &HBBGGRR.
std::string assColour(std::uint32_t rgb) {
  char s[16];
  std::snprintf(s, sizeof s, "&H00%02X%02X%02X", rgb & 0xFF, (rgb >> 8) & 0xFF, (rgb >> 16) & 0xFF);
  return s;
}

std::string assTime(std::int64_t ms) {
  ms = std::max<std::int64_t>(0, ms);
  char s[32];
  std::snprintf(s, sizeof s, "%lld:%02lld:%02lld.%02lld", static_cast<long long>(ms / 3600000),
                static_cast<long long>(ms / 60000 % 60), static_cast<long long>(ms / 1000 % 60),
                static_cast<long long>(ms / 10 % 100));
  return s;
}

// Text as an ASS dialogue's: its lines kept, and nothing in it taken for an
// override ("{...}") or a line break ("\n", "\N"): a word joiner after each
// backslash keeps the command's text as typed.
std::string assText(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') {
      out += "\\N";
    } else if (c == '\\') {
      out += "\\\u2060";
    } else if (c == '{') {
      out += "(";
    } else if (c == '}') {
      out += ")";
    } else if (c != '\r') {
      out += c;
    }
  }
  return out;
}

Status reframeRun(const std::string& video, const std::string& script, const std::string& out,
                  std::int64_t start_ms, const std::function<bool()>& cancelled) {
  // veryfast gives a copy of a terminal within a few thousandths of slow's
  // SSIM, at about the same size, in a third of the time.
  std::vector<std::string> args = {"-y", "-xerror"};
  // Seeking on the input moves the chapters FFmpeg copies along with it.
  for (std::string& a : seekArgs(start_ms)) args.push_back(std::move(a));
  args.insert(args.end(),
              {"-i", ffmpeg::fileArg(video), "-filter_complex_script", ffmpeg::fileArg(script),
               "-map", "[out]", "-c:v", "libx264", "-crf", "18", "-preset", "veryfast", "-r", "30",
               "-an", "-movflags", "+faststart", ffmpeg::fileArg(out)});
  return ffmpeg::Run(args, cancelled);
}

}  // namespace

std::string filterPath(std::string_view path) {
  // The option parser unescapes "\x"; the graph's parser takes '...' whole
  // and a quote as '\''.
  std::string escaped;
  for (const char c : path) {
    if (c == '\\' || c == '\'' || c == ':') escaped += '\\';
    escaped += c;
  }
  std::string out = "'";
  for (const char c : escaped) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string shortsFilter(const Rect& area, const Shown& band, const Path& path, double fps,
                         std::uint32_t background, const std::string& subtitles) {
  // zoompan keeps its input's shape: the console is padded to the band's
  // shape first, on the terminal's own colour. It makes a frame of each
  // frame it is given, at its own rate: the video is brought to that rate first.
  const std::int64_t pw =
      even(std::max<std::int64_t>(area.w, static_cast<std::int64_t>(std::ceil(
                                              static_cast<double>(area.h) * band.w / band.h))) +
           1);
  const std::int64_t ph =
      even(static_cast<std::int64_t>(std::ceil(static_cast<double>(pw) * band.h / band.w)) + 1);
  const std::string colour = hexColour(background);
  std::string f = "[0:v]" + cropArg(area) + ",fps=" + number(fps) + ",pad=" + std::to_string(pw) +
                  ":" + std::to_string(ph) + ":0:0:color=" + colour + ",zoompan=z='" +
                  std::to_string(pw) + "/(" + eased(path, &Crop::w) + ")':x='" +
                  eased(path, &Crop::x) + "':y='" + eased(path, &Crop::y) +
                  "':d=1:s=" + std::to_string(band.w) + "x" + std::to_string(band.h) +
                  ":fps=" + number(fps) + ",setsar=1,pad=" + std::to_string(kShortsW) + ":" +
                  std::to_string(kShortsH) + ":0:" + std::to_string(kBandTop) + ":color=" + colour;
  if (!subtitles.empty()) f += ",subtitles=filename=" + filterPath(subtitles);
  return f + "[out]";
}

std::string shortsSubtitles(const Look& look, std::int64_t start_ms) {
  // Sizes a phone reads at arm's length: about 4 % of the frame's width a
  // line of captions, the title larger.
  std::string s =
      "[Script Info]\nScriptType: v4.00+\nPlayResX: " + std::to_string(kShortsW) +
      "\nPlayResY: " + std::to_string(kShortsH) +
      "\nWrapStyle: 0\nScaledBorderAndShadow: yes\n\n[V4+ Styles]\n"
      "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
      "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, "
      "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
      "Style: Title,DejaVu Sans,64," +
      assColour(0xFFFFFF) + "," + assColour(0xFFFFFF) + "," + assColour(0) + "," + assColour(0) +
      ",-1,0,0,0,100,100,0,0,1,0,0,8,60,60," + std::to_string(kTitleTop) +
      ",1\nStyle: Caption,DejaVu Sans,44," + assColour(0xE6E6E6) + "," + assColour(0xE6E6E6) + "," +
      assColour(0) + "," + assColour(0) + ",0,0,0,0,100,100,0,0,1,0,0,2,60,60," +
      std::to_string(kCaptionsBottom) +
      ",1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, "
      "Effect, Text\n";
  if (!look.title.empty()) {
    s += "Dialogue: 0," + assTime(0) + ",9:59:59.00,Title,,0,0,0,," + assText(look.title) + "\n";
  }
  for (const Cue& c : look.cues) {
    if (c.end_ms <= start_ms) continue;
    std::string text;
    for (const std::string& line : captionLines(c.text)) text += (text.empty() ? "" : "\n") + line;
    s += "Dialogue: 0," + assTime(c.start_ms - start_ms) + "," + assTime(c.end_ms - start_ms) +
         ",Caption,,0,0,0,," + assText(text) + "\n";
  }
  return s;
}

Status reframeForSocial(const std::string& video, const std::string& output,
                        const std::string& format, const std::optional<Rect>& crop,
                        const std::function<bool()>& cancelled, std::int64_t start_ms,
                        const Look& look) {
  if (format != "shorts") {
    return fail("unknown social format " + text::quote(format) + " \u2014 supported: shorts");
  }
  auto made = [&]() -> Status {
    auto probe = verify::probeVideo(video);
    if (!probe) return std::unexpected(std::move(probe.error()));
    if (probe->width < 16 || probe->height < 16) {
      return fail("the video is " + std::to_string(probe->width) + "x" +
                  std::to_string(probe->height));
    }
    const Rect whole{0, 0, even(probe->width), even(probe->height)};
    const Rect area = crop ? onVideo(*crop, probe->width, probe->height).value_or(whole) : whole;
    // Where the work is comes from the video itself: it is exactly what the
    // viewer sees, the same on every platform and terminal, and needs nothing
    // of the terminal's own state.
    auto looked = lookAtConsole(video, area, start_ms, cancelled);
    if (!looked) return std::unexpected(std::move(looked.error()));
    const Inked* inked = &looked->inked;

    const double sx = static_cast<double>(area.w) / inked->w;
    const double sy = static_cast<double>(area.h) / inked->h;
    const double pitch = rowPitch(*inked) * sy;
    // Without text to measure, a 1080p terminal's rows.
    const double capital = (pitch > 0 ? pitch : static_cast<double>(area.h) / 29) * kCapitalPerRow;
    Shown band{.w = kShortsW,
               .h = kBandH,
               .capital = capital,
               .console_w = static_cast<double>(area.w),
               .console_h = static_cast<double>(area.h)};
    std::vector<Focus> focus = findFocus(*inked);
    for (Focus& f : focus) {
      f.area = {static_cast<std::int64_t>(f.area.x * sx), static_cast<std::int64_t>(f.area.y * sy),
                static_cast<std::int64_t>(std::ceil(f.area.w * sx)),
                static_cast<std::int64_t>(std::ceil(f.area.h * sy))};
    }
    const Path path = cropPath(focus, inked->fps, kFps, textLeft(*inked) * sx, band);

    auto folder = platform::PrivateFolder::make("tapeloom-shorts-");
    if (!folder) return std::unexpected(std::move(folder.error()));
    std::string subtitles;
    if (!look.title.empty() || !look.cues.empty()) {
      subtitles = platform::pathJoin({folder->path(), "captions.ass"});
      if (auto st = platform::writeFile(subtitles, shortsSubtitles(look, start_ms)); !st) return st;
    }
    const std::string script = platform::pathJoin({folder->path(), "graph.txt"});
    if (auto st = platform::writeFile(
            script, shortsFilter(area, band, path, kFps, looked->background, subtitles));
        !st) {
      return st;
    }
    if (auto st = reframeRun(video, script, output, start_ms, cancelled); !st) return st;
    return checkVideo(output);
  }();
  if (!made) {
    // A half-written video must not pass for a finished one.
    (void)platform::removeFile(output);
    return fail("shorts reframe", std::move(made.error()));
  }
  return {};
}

}  // namespace tapeloom::copies

#include "internal/actor/screen/typing.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "internal/platform/text.h"

namespace tapeloom::screen {
namespace {

// splitmix64: a generator whose sequence is the same with every standard
// library, unlike std's distributions.
struct Generator {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Uniform in [-1, 1].
  double symmetric() { return static_cast<double>(next() >> 11) / 0x1p52 - 1.0; }
};

bool endsSentence(char32_t c) {
  return c == '.' || c == '!' || c == '?' || c == ':';
}

}  // namespace

std::vector<Keystroke> keystrokesOf(std::string_view utf8) {
  std::vector<Keystroke> keys;
  while (!utf8.empty()) {
    const text::Rune r = text::decodeRune(utf8);
    utf8.remove_prefix(r.size);
    if (r.value == '\r' || r.value == '\n') {
      if (r.value == '\r' && utf8.starts_with('\n')) utf8.remove_prefix(1);
      keys.push_back({.kind = Keystroke::LineBreak});
    } else {
      keys.push_back({.kind = Keystroke::Character, .character = r.value});
    }
  }
  keys.push_back({.kind = Keystroke::Enter});
  return keys;
}

std::vector<std::chrono::milliseconds> typingPauses(const std::vector<Keystroke>& keys,
                                                    std::uint64_t seed, const TypingPace& pace) {
  Generator gen{seed};
  const double mean = 1000.0 / std::max(pace.chars_per_second, 1.0);
  const double variation = std::clamp(pace.variation, 0.0, 0.9);
  std::vector<std::chrono::milliseconds> pauses;
  pauses.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    double ms = mean * (1.0 + variation * gen.symmetric());
    // A person stops a moment after a sentence and before a new line or
    // sending, and the viewer gets to read what was typed.
    const bool after_sentence = i > 0 && keys[i - 1].kind == Keystroke::Character &&
                                endsSentence(keys[i - 1].character) &&
                                keys[i].kind == Keystroke::Character && keys[i].character == ' ';
    if (after_sentence || keys[i].kind != Keystroke::Character) ms *= pace.breath;
    pauses.emplace_back(std::llround(ms));
  }
  return pauses;
}

std::uint64_t typingSeed(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  return h;
}

std::uint32_t keysymOf(char32_t c) {
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return static_cast<std::uint32_t>(c);
  return 0x01000000U | static_cast<std::uint32_t>(c);
}

std::optional<KeyChoice> chooseKey(const KeyboardMap& map, std::uint32_t keysym) {
  if (map.per_keycode <= 0) return std::nullopt;
  const auto per = static_cast<std::size_t>(map.per_keycode);
  const std::size_t codes = map.keysyms.size() / per;
  // The first two columns are the keycode's plain and shifted keysyms; the
  // others need a group switch that a terminal's keyboard may not have.
  for (std::size_t k = 0; k < codes; ++k) {
    for (std::size_t col = 0; col < std::min<std::size_t>(per, 2); ++col) {
      if (map.keysyms[k * per + col] == keysym) {
        return KeyChoice{.keycode = map.min_keycode + static_cast<int>(k), .shift = col == 1};
      }
    }
  }
  // A spare keycode from the top, where keyboards leave theirs.
  for (std::size_t k = codes; k-- > 0;) {
    const auto first = map.keysyms.begin() + static_cast<std::ptrdiff_t>(k * per);
    if (std::all_of(first, first + static_cast<std::ptrdiff_t>(per),
                    [](std::uint32_t s) { return s == 0; })) {
      return KeyChoice{.keycode = map.min_keycode + static_cast<int>(k), .remap = true};
    }
  }
  return std::nullopt;
}

bool pauseUnlessCancelled(std::chrono::milliseconds d, const std::function<bool()>& cancelled) {
  const auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    if (cancelled && cancelled()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(50)));
  }
}

bool AwaitSettledWindow(Hwnd window, std::chrono::milliseconds settle,
                        std::chrono::milliseconds limit, const std::function<bool()>& cancelled) {
  using Clock = std::chrono::steady_clock;
  const auto give_up = Clock::now() + limit;
  const std::optional<std::uint64_t> first = WindowLook(window);
  std::optional<std::uint64_t> last = first;
  auto since = Clock::now();
  bool changed = false;
  while (Clock::now() < give_up) {
    if (pauseUnlessCancelled(std::chrono::milliseconds(100), cancelled)) return false;
    const std::optional<std::uint64_t> now = WindowLook(window);
    if (now != last) {
      changed = changed || (now && now != first);
      last = now;
      since = Clock::now();
    } else if (changed && last && Clock::now() - since >= settle) {
      return true;
    }
  }
  return false;
}

}  // namespace tapeloom::screen

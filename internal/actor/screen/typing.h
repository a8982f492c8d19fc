#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/actor/screen/desktop.h"
#include "internal/platform/error.h"

// Typing into a window as a person at its keyboard would: one key after
// another at a person's pace, through the platform's own input (the X
// server's test extension, Windows' SendInput), so that what the window's
// program reads is what a keyboard would have given it.
namespace tapeloom::screen {

// What a person presses for one step of the text: a character, or the key
// that starts a new line within it without sending it (Ctrl+J, which the
// terminal passes on as a line feed), or Enter at its end.
struct Keystroke {
  enum Kind { Character, LineBreak, Enter } kind = Character;
  char32_t character = 0;  // for Character
  bool operator==(const Keystroke&) const = default;
};

// The text's keystrokes, then Enter: each character as written (invalid
// UTF-8 as U+FFFD), every line break ("\n", "\r\n" or "\r") as one LineBreak.
std::vector<Keystroke> keystrokesOf(std::string_view utf8);

// A person's pace: about chars_per_second on average, each pause up to
// `variation` of the mean shorter or longer, and a longer pause (`breath`
// times the mean) after the end of a sentence and before a new line.
struct TypingPace {
  double chars_per_second = 18;
  double variation = 0.4;
  double breath = 4;
};

// The pause before each keystroke, drawn from a generator seeded with `seed`:
// the same text and seed give the same rhythm on every run and platform.
std::vector<std::chrono::milliseconds> typingPauses(const std::vector<Keystroke>& keys,
                                                    std::uint64_t seed, const TypingPace& pace);

// A seed taken from the text itself (FNV-1a of its bytes), the same everywhere.
std::uint64_t typingSeed(std::string_view text);

// An X keyboard map as XGetKeyboardMapping gives it: for each keycode from
// `min_keycode` on, `per_keycode` keysyms (0: none).
struct KeyboardMap {
  int min_keycode = 8;
  int per_keycode = 0;
  std::vector<std::uint32_t> keysyms;
};

// The X keysym of a character: Latin-1 characters are their own keysyms,
// everything else 0x01000000 plus its code point.
std::uint32_t keysymOf(char32_t c);

// How to press a keysym on a keyboard map: the keycode, whether with Shift,
// and whether that keycode first has to be given the keysym (a spare one, with
// no keysym of its own, when the map has it nowhere). Nothing when it is not
// on the map and no keycode is spare.
struct KeyChoice {
  int keycode = 0;
  bool shift = false;
  bool remap = false;
  bool operator==(const KeyChoice&) const = default;
};
std::optional<KeyChoice> chooseKey(const KeyboardMap& map, std::uint32_t keysym);

// Sleeps for d, waking early once cancelled() turns true; whether it did.
bool pauseUnlessCancelled(std::chrono::milliseconds d, const std::function<bool()>& cancelled);

// What the window shows, reduced to one number (FNV-1a of its pixels):
// equal numbers, an unchanged picture. Nothing while it is not on screen.
std::optional<std::uint64_t> WindowLook(Hwnd window);

// Waits until the window has drawn something and then stayed the same for
// `settle`: the program in it has drawn its first screen and waits for input.
// False when that did not happen within `limit` or cancelled() turned true.
bool AwaitSettledWindow(Hwnd window, std::chrono::milliseconds settle,
                        std::chrono::milliseconds limit, const std::function<bool()>& cancelled);

// Types the text into the window, which is brought to the front first: each
// keystroke after its pause, Enter last. Stops, with an error, once
// cancelled() turns true.
Status TypeInto(Hwnd window, std::string_view utf8, const TypingPace& pace,
                const std::function<bool()>& cancelled);

}  // namespace tapeloom::screen

#pragma once

#include <string>
#include <string_view>

// Text handling shared by every platform: UTF-8 inside the program, UTF-16 where
// Windows wants it, and the decoding rules that the output protocol relies on.
namespace tapeloom::text {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t value;
  std::size_t size;  // bytes consumed; 1 for an invalid byte
};

// Decodes the UTF-8 sequence at the front of a non-empty text. An invalid, overlong,
// surrogate or truncated sequence gives U+FFFD with size 1, so each bad byte is
// accounted for on its own.
Rune decodeRune(std::string_view s);

// The same for the sequence that ends the text.
Rune decodeLastRune(std::string_view s);

void appendUtf8(std::string& out, char32_t cp);

// Invalid UTF-8 becomes U+FFFD; unpaired surrogates in UTF-16 likewise.
std::u16string toUtf16(std::string_view utf8);
std::string fromUtf16(std::u16string_view utf16);

// White space as Unicode defines it (the White_Space property).
bool isSpace(char32_t cp);
std::string_view trimSpace(std::string_view s);

// The lower case of a capital of the Latin (to Latin Extended-A), Greek or
// Cyrillic alphabet by Unicode's simple mapping, the same under every locale;
// any other character is given back as it is.
char32_t lowerRune(char32_t cp);

// The text in double quotes, with quotes, backslashes and control characters
// escaped ("a\"b\n"); printable non-ASCII text stays as it is.
std::string quote(std::string_view s);

// Takes the first line off the text and gives it, without its "\n"; the last
// line needs no line end.
inline std::string_view takeLine(std::string_view& text) {
  const std::size_t eol = text.find('\n');
  const std::string_view line = text.substr(0, eol);
  text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
  return line;
}

}  // namespace tapeloom::text

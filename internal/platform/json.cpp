#include "internal/platform/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "internal/platform/text.h"

namespace tapeloom::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

void appendValue(std::string& out, const Value& value);

void appendObject(std::string& out, const Object& object) {
  std::vector<const Member*> order;
  order.reserve(object.members.size());
  for (const Member& m : object.members) order.push_back(&m);
  if (object.sorted) {
    std::stable_sort(order.begin(), order.end(),
                     [](const Member* a, const Member* b) { return a->first < b->first; });
  }
  out += '{';
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i > 0) out += ',';
    appendQuoted(out, order[i]->first);
    out += ':';
    appendValue(out, order[i]->second);
  }
  out += '}';
}

void appendValue(std::string& out, const Value& value) {
  if (value.get<std::nullptr_t>()) {
    out += "null";
  } else if (const bool* b = value.get<bool>()) {
    out += *b ? "true" : "false";
  } else if (const std::int64_t* i = value.get<std::int64_t>()) {
    out += std::to_string(*i);
  } else if (const double* d = value.get<double>()) {
    out += formatReal(*d);
  } else if (const std::string* s = value.get<std::string>()) {
    appendQuoted(out, *s);
  } else if (const Array* a = value.get<Array>()) {
    out += '[';
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (i > 0) out += ',';
      appendValue(out, (*a)[i]);
    }
    out += ']';
  } else if (const Object* o = value.get<Object>()) {
    appendObject(out, *o);
  }
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        // Kept out of the text so a line can be embedded in HTML unharmed.
        case '<':
        case '>':
        case '&':
          appendUnicodeEscape(out, b);
          break;
        default:
          if (b < 0x20) {
            appendUnicodeEscape(out, b);
          } else {
            out += static_cast<char>(b);
          }
      }
      s.remove_prefix(1);
      continue;
    }
    const text::Rune r = text::decodeRune(s);
    if (r.value == text::kReplacement && r.size == 1) {
      out += "\\ufffd";
    } else if (r.value == 0x2028 || r.value == 0x2029) {
      // JavaScript reads these two as line ends inside a string literal.
      appendUnicodeEscape(out, r.value);
    } else {
      out.append(s.substr(0, r.size));
    }
    s.remove_prefix(r.size);
  }
  out += '"';
}

std::string formatReal(double d) {
  if (!std::isfinite(d)) return "null";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  // The shortest round-trip digits come from the scientific form; plain notation
  // is laid out from them, since to_chars' own fixed form prefers the exact value
  // of a large number (123456788999999995904) over its shortest digits.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);

  std::string out;
  std::string_view mantissa = sci.substr(0, e);
  if (mantissa.starts_with('-')) {
    out += '-';
    mantissa.remove_prefix(1);
  }
  const double mag = std::fabs(d);
  if (mag < 1e-6 || mag >= 1e21) {
    out.append(mantissa);
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(exp < 0 ? -exp : exp);
    return out;
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  const int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out += '.';
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

std::string encode(const Value& value) {
  std::string out;
  appendValue(out, value);
  return out;
}

}  // namespace tapeloom::json

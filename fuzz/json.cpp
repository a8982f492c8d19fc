// Values built from the input, written by the output protocol's encoder and
// read back by nlohmann: the same tree must come back, members in the promised
// order, and the text must be safe to embed (no raw control characters, HTML
// specials or JavaScript line ends).
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/support.h"
#include "internal/platform/json.h"

using namespace tapeloom;
using Ordered = nlohmann::ordered_json;

namespace {

constexpr int kMaxDepth = 6;
constexpr std::size_t kMaxMembers = 8;

// The length of the well-formed UTF-8 sequence at the front of s, 0 if there
// is none: Unicode's table of well-formed byte sequences (Table 3-7), written
// apart from the product's decoder so that neither vouches for the other.
std::size_t wellFormedLength(std::string_view s) {
  struct Row {
    unsigned lead_lo, lead_hi, second_lo, second_hi;
    std::size_t length;
  };
  static constexpr Row kRows[] = {
      {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3}, {0xE1, 0xEC, 0x80, 0xBF, 3},
      {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3}, {0xF0, 0xF0, 0x90, 0xBF, 4},
      {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
  };
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (byte(0) < 0x80) return 1;
  for (const Row& r : kRows) {
    if (byte(0) < r.lead_lo || byte(0) > r.lead_hi) continue;
    if (s.size() < r.length || byte(1) < r.second_lo || byte(1) > r.second_hi) return 0;
    for (std::size_t i = 2; i < r.length; ++i) {
      if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return r.length;
  }
  return 0;
}

// What a reader must get back for a text: well-formed sequences as they are,
// each byte of anything else as U+FFFD.
std::string readBack(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const std::size_t n = wellFormedLength(s);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(1);
    } else {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  return out;
}

bool byteLess(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
  });
}

struct Built {
  json::Value value;
  Ordered expected;
};

Built build(FuzzedDataProvider& in, int depth);

Built buildObject(FuzzedDataProvider& in, int depth) {
  const bool map = in.ConsumeBool();
  std::vector<json::Member> members;
  std::vector<std::pair<std::string, Ordered>> expected;
  std::set<std::string> seen;  // keys as read back: two that read the same would merge
  const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, kMaxMembers);
  for (std::size_t i = 0; i < n; ++i) {
    std::string key = in.ConsumeRandomLengthString(16);
    Built member = build(in, depth + 1);
    if (!seen.insert(readBack(key)).second) continue;
    expected.emplace_back(key, std::move(member.expected));
    members.emplace_back(std::move(key), std::move(member.value));
  }
  // A map is written in byte order of its keys, a record as declared.
  if (map) {
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& a, const auto& b) { return byteLess(a.first, b.first); });
  }
  Ordered object = Ordered::object();
  for (auto& [key, value] : expected) object[readBack(key)] = std::move(value);
  return {map ? json::Value::map(std::move(members)) : json::Value::record(std::move(members)),
          std::move(object)};
}

Built build(FuzzedDataProvider& in, int depth) {
  switch (in.ConsumeIntegralInRange<int>(0, depth < kMaxDepth ? 6 : 4)) {
    case 0:
      return {nullptr, nullptr};
    case 1: {
      const bool b = in.ConsumeBool();
      return {b, b};
    }
    case 2: {
      const auto i = in.ConsumeIntegral<std::int64_t>();
      return {i, i};
    }
    case 3: {
      // Any bit pattern: NaN, infinities, subnormals and -0 included.
      const auto d = std::bit_cast<double>(in.ConsumeIntegral<std::uint64_t>());
      const std::string text = json::formatReal(d);
      if (std::isfinite(d) && d != 0) {
        const double mag = std::fabs(d);
        fuzz::check((text.find('e') != std::string::npos) == (mag < 1e-6 || mag >= 1e21),
                    "plain notation from 1e-6 up to below 1e21, exponent notation outside");
      }
      if (!std::isfinite(d)) return {d, nullptr};
      return {d, d};
    }
    case 4: {
      std::string s = in.ConsumeRandomLengthString(64);
      Ordered expected = readBack(s);
      return {std::move(s), std::move(expected)};
    }
    case 5: {
      json::Array items;
      Ordered expected = Ordered::array();
      const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, kMaxMembers);
      for (std::size_t i = 0; i < n; ++i) {
        Built item = build(in, depth + 1);
        items.push_back(std::move(item.value));
        expected.push_back(std::move(item.expected));
      }
      return {std::move(items), std::move(expected)};
    }
    default:
      return buildObject(in, depth);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const Built built = build(in, 0);
  const std::string text = json::encode(built.value);

  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    fuzz::check(b >= 0x20 && c != '<' && c != '>' && c != '&',
                "no control character or HTML special is written as it is");
  }
  fuzz::check(text.find("\xE2\x80\xA8") == std::string::npos &&
                  text.find("\xE2\x80\xA9") == std::string::npos,
              "U+2028 and U+2029 are written escaped");

  const Ordered parsed = Ordered::parse(text, nullptr, false);
  fuzz::check(!parsed.is_discarded(), "the text is JSON");
  // Numbers compare by value across nlohmann's integer and float kinds, so a
  // whole double written without ".0" still matches.
  fuzz::check(parsed == built.expected, "the same values come back, members in order");
  return 0;
}

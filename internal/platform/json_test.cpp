#include "internal/platform/json.h"

#include <gtest/gtest.h>

#include <limits>

namespace tapeloom::json {
namespace {

TEST(JsonEncode, EscapesStringsByTheProtocolRules) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a href=x&y>", R"("\u003ca href=x\u0026y\u003e")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"em \u2014 dash, \u6f22\u5b57, \U0001F600", "\"em \u2014 dash, \u6f22\u5b57, \U0001F600\""},
      {"C:\\Users\\me", R"("C:\\Users\\me")"},
      // Every byte that is not part of valid UTF-8 stands alone.
      {"a\xffz", R"("a\ufffdz")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xe2\x80", R"("\ufffd\ufffd")"},                      // truncated at the end
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                   // a real U+FFFD stays as it is
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode(c.in), c.want) << c.in;
  }
}

TEST(JsonEncode, WritesRealsInShortestForm) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {30.0, "30"},
      {29.97002997002997, "29.97002997002997"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789e12, "123456789000000000000"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.0, "0"},
      {5e-324, "5e-324"},
      {-0.0, "-0"},
      {-1e-7, "-1e-7"},
      {0.000123, "0.000123"},
      {12.0625, "12.0625"},
      {1e100, "1e+100"},
      {-3e21, "-3e+21"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encode(c.in), c.want);
  }
  EXPECT_EQ(encode(std::numeric_limits<double>::quiet_NaN()), "null");
}

TEST(JsonEncode, MapsSortByteWiseAndRecordsKeepTheirOrder) {
  const Value map = Value::map(
      {{"ok", false}, {"error", Value::map({{"message", "m"}, {"kind", "k"}, {"hint", ""}})}});
  EXPECT_EQ(encode(map), R"({"error":{"hint":"","kind":"k","message":"m"},"ok":false})");

  // Byte order: upper case before lower case, and multi-byte text after ASCII.
  EXPECT_EQ(encode(Value::map({{"\u00e9", 1}, {"b", 2}, {"B", 3}})),
            "{\"B\":3,\"b\":2,\"\u00e9\":1}");

  const Value rec = Value::record(
      {{"width", 1920}, {"fps", 30.0}, {"frames", nullptr}, {"list", Array{"a", true}}});
  EXPECT_EQ(encode(rec), R"({"width":1920,"fps":30,"frames":null,"list":["a",true]})");
  EXPECT_EQ(encode(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
}

}  // namespace
}  // namespace tapeloom::json

#include "internal/platform/env.h"

#include <gtest/gtest.h>

#include <map>

namespace tapeloom::platform {
namespace {

TEST(ExpandReferences, FollowsTheShellLikeRules) {
  const std::map<std::string, std::string, std::less<>> vars = {
      {"HOME", "/h"},    {"USERPROFILE", "C:\\Users\\me"}, {"A_1", "v"}, {"1", "one"}, {"$", "pid"},
      {"a b", "spaced"},
  };
  const EnvLookup lookup = [&](std::string_view name) {
    const auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"${USERPROFILE}\\Videos\\demo.mp4", "C:\\Users\\me\\Videos\\demo.mp4"},
      {"$USERPROFILE\\Videos\\demo.mp4", "C:\\Users\\me\\Videos\\demo.mp4"},
      {"%USERPROFILE%\\demo.mp4", "%USERPROFILE%\\demo.mp4"},
      {"$UNSET_VARIABLE", ""},
      {"cost$", "cost$"},      // a final dollar sign stays
      {"$A_1x$A_1.y", "v.y"},  // longest run of name characters: A_1x is unset
      {"$A_1/z", "v/z"},
      {"$1abc", "oneabc"},  // one-character names
      {"$1", "one"},
      {"$$", "$"},  // the one way to write a literal dollar sign before a name
      {"$$HOME", "$HOME"},
      {"a$$b", "a$b"},
      {"$$$", "$$"},
      {"$$$HOME", "$/h"},
      {"$$$$", "$$"},
      {"$", "$"},
      {"${$}", "pid"},
      {"$env:TEMP", ":TEMP"},
      {"$$env:TEMP $$true", "$env:TEMP $true"},
      {"$(Get-Date) $ x", "$(Get-Date) $ x"},  // no reference starts there
      {"a${}b", "ab"},                         // empty braces are removed
      {"a${HOME", "aHOME"},                    // unclosed brace: "${" removed
      {"${a b}|${HOME}}", "spaced|/h}"},       // the first closing brace ends the name
      {"${1}", "one"},
      {"\u2014$HOME\u2014", "\u2014/h\u2014"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(expandReferences(c.in, lookup), c.want) << c.in;
  }
}

// Where a piece lost to an unset variable would go unnoticed, each reference
// must name a set one; the rest reads as expandReferences reads it.
TEST(ExpandSetReferences, RefusesWhatWouldExpandToNothing) {
  const std::map<std::string, std::string, std::less<>> vars = {
      {"HOME", "/h"}, {"EMPTY", ""}, {"1", "one"}};
  const EnvFind find = [&](std::string_view name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  struct Case {
    std::string in;
    std::string want;  // "!" + message when refused
  };
  const Case cases[] = {
      {"/x/a", "/x/a"},
      {"${HOME}/a$HOME", "/h/a/h"},
      {"/x/$EMPTY/a", "/x//a"},  // set, if empty
      {"$1", "one"},
      {"/x/a$$b", "/x/a$b"},
      {"/x/a$ b$", "/x/a$ b$"},
      {"%HOME%", "%HOME%"},
      {"/x/a$b", "!\"$b\" names a variable that is not set"},
      {"$HOME/${UNSET}/$ALSO_UNSET", "!\"${UNSET}\" names a variable that is not set"},
      {"$2", "!\"$2\" names a variable that is not set"},
      {"a${}b", "!\"${}\" names no variable"},
      {"a${HOME", "!\"${\" has no closing \"}\""},
  };
  for (const Case& c : cases) {
    const auto got = expandSetReferences(c.in, find);
    if (c.want.starts_with('!')) {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().message(), c.want.substr(1)) << c.in;
    } else {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in;
      EXPECT_EQ(expandReferences(c.in, [&](std::string_view n) { return find(n).value_or(""); }),
                c.want)
          << c.in;
    }
  }
}

TEST(LookupEnv, ReadsTheProcessEnvironment) {
  // PATH is set in every environment the tests run in.
  EXPECT_TRUE(lookupEnv("PATH").has_value());
  EXPECT_FALSE(lookupEnv("TAPELOOM_SURELY_UNSET_VARIABLE").has_value());
  EXPECT_FALSE(lookupEnv("").has_value());
  EXPECT_FALSE(lookupEnv("PATH=x").has_value());
}

}  // namespace
}  // namespace tapeloom::platform

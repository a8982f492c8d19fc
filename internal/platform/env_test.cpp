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
      {"$$", "pid"},
      {"$$$", "pid$"},
      {"$env:TEMP", ":TEMP"},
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

TEST(LookupEnv, ReadsTheProcessEnvironment) {
  // PATH is set in every environment the tests run in.
  EXPECT_TRUE(lookupEnv("PATH").has_value());
  EXPECT_FALSE(lookupEnv("TAPELOOM_SURELY_UNSET_VARIABLE").has_value());
  EXPECT_FALSE(lookupEnv("").has_value());
  EXPECT_FALSE(lookupEnv("PATH=x").has_value());
}

}  // namespace
}  // namespace tapeloom::platform

#include <gtest/gtest.h>

#include "internal/platform/env.h"

namespace tapeloom::platform {
namespace {

TEST(LookupEnvWindows, IgnoresLetterCase) {
  const auto upper = lookupEnv("PATH");
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(lookupEnv("path"), upper);
  EXPECT_EQ(expandReferences("${Path}"), *upper);
}

}  // namespace
}  // namespace tapeloom::platform

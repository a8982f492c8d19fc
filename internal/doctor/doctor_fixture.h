#pragma once

// The doctor tests' fixture: a folder that is the whole PATH, with programs
// put into it on demand.

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/doctor/doctor.h"
#include "internal/platform/fs.h"
#include "tests/support/testing.h"

namespace tapeloom::doctor {

// Puts the named programs (empty files, made executable) in a folder that is
// the whole PATH, next to the stand-in FFmpeg when asked.
class DoctorPath : public ::testing::Test {
 protected:
  void install(std::initializer_list<const char*> names) {
    for (const char* n : names) {
      const std::string p = bin_ / n;
      ASSERT_TRUE(platform::writeFile(p, "").has_value());
      std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    }
  }
  // A home folder whose agent has been set up, unless a test says otherwise.
  void SetUp() override {
    ASSERT_TRUE(platform::writeFile(home_ / ".claude.json", R"({"hasCompletedOnboarding":true})")
                    .has_value());
  }
  testing::TempDir bin_, home_;
  testing::ScopedEnv local_{"LOCALAPPDATA", std::nullopt};
  testing::ScopedEnv h1_{"HOME", home_.path()}, h2_{"USERPROFILE", home_.path()};
};

}  // namespace tapeloom::doctor

#include <gtest/gtest.h>

#include "internal/actor/screen/screen.h"
#include "tests/support/testing.h"

namespace tapeloom::screen {
namespace {

using Args = std::vector<std::string>;

// x11grab records a rectangle of the whole X screen: a region of an output is
// moved by the output's origin, a desktop rectangle is taken as given. The
// rectangles are small enough to fit any screen a connected display may have.
TEST(CaptureArgs, X11grabPlacesTheRectangleOnTheWholeScreen) {
  testing::ScopedEnv display("DISPLAY", ":42");
  struct Case {
    Actor actor;
    std::string size, input;
  };
  Case cases[] = {
      {NewForRegion(1, 10, 20, 641, 481), "640x480", ":42+110,20"},
      {NewForOutput(1, 320, 240), "320x240", ":42+100,0"},
      {NewGdigrab(30, 40, 201, 101), "200x100", ":42+30,40"},
  };
  for (Case& c : cases) {
    c.actor.originX = 100;
    const auto args = c.actor.buildFFmpegArgsErr("o.mp4");
    ASSERT_TRUE(args.has_value()) << c.input << ": " << args.error().message();
    EXPECT_EQ(*args, (Args{"-y", "-f", "x11grab", "-framerate", "30", "-video_size", c.size, "-i",
                           c.input, "-c:v", "libx264", "-preset", "ultrafast", "-tune",
                           "zerolatency", "-pix_fmt", "yuv420p", "o.mp4"}));
  }
}

TEST(CaptureArgs, X11grabNeedsADisplay) {
  testing::ScopedEnv display("DISPLAY", std::nullopt);
  const auto args = NewForOutput(0, 640, 480).buildFFmpegArgsErr("o.mp4");
  ASSERT_FALSE(args.has_value());
  EXPECT_EQ(args.error().message(), "no X display to record (DISPLAY is not set)");
}

}  // namespace
}  // namespace tapeloom::screen

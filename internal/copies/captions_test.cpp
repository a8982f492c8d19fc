#include "internal/copies/captions.h"

#include <gtest/gtest.h>

namespace tapeloom::copies {
namespace {

TEST(Captions, AsWebVtt) {
  const std::vector<Chapter> chapters = {{0, 1500, "Bash: a=b; #c \\d"},
                                         {1500, 3723004, "Write: x --> <y> & z"}};
  EXPECT_EQ(webVtt(chapters),
            "WEBVTT\n\n"
            "00:00:00.000 --> 00:00:01.500\nBash: a=b; #c \\d\n\n"
            "00:00:01.500 --> 01:02:03.004\nWrite: x --&gt; &lt;y&gt; &amp; z\n");
}

}  // namespace
}  // namespace tapeloom::copies

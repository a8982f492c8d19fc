#include "internal/copies/chapters.h"

#include <gtest/gtest.h>

namespace tapeloom::copies {
namespace {

TEST(Chapters, AsFFmpegMetadata) {
  const std::vector<Chapter> chapters = {{0, 1500, "Bash: a=b; #c \\d"},
                                         {1500, 3723004, "Write: x --> <y> & z"}};
  EXPECT_EQ(ffmetadata(chapters),
            ";FFMETADATA1\n"
            "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1500\ntitle=Bash: a\\=b\\; \\#c \\\\d\n"
            "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1500\nEND=3723004\ntitle=Write: x --> <y> & z\n");
}

}  // namespace
}  // namespace tapeloom::copies

// ffprobe's JSON reply through the readers verify uses (streams and chapters), and each of its
// texts through the number readers that turn them into the probe: whatever the reply, a decoded one
// or an error, and no fault that the sanitizers see.
//
// The reader is private to verify.cpp, so this target compiles that file into
// itself: the code under test is the product's own, and the library's copy of
// the file is never linked in, since this one defines everything it does.
#include "internal/verify/verify.cpp"

#include <cstddef>
#include <cstdint>

using namespace tapeloom;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)verify::decodeChapters(text);
  const auto reply = verify::decodeReply(text);
  if (!reply) return 0;
  for (const verify::Reply::Stream& s : reply->streams) {
    (void)verify::parseRate(s.rate);
    (void)verify::parseFloat(s.duration);
    (void)verify::parseInt(s.nb_frames);
  }
  (void)verify::parseFloat(reply->format_duration);
  return 0;
}

#include "internal/verify/verify.h"

namespace tapeloom::verify {

tapeloom::Result<json::Value> Run(const std::string&, std::int64_t, const std::string&) {
  return fail("video verification is not available in this build yet");
}

}  // namespace tapeloom::verify

#include "internal/doctor/doctor.h"

namespace tapeloom::doctor {

tapeloom::Result<json::Value> Run() {
  return fail("dependency checks are not available in this build yet");
}

}  // namespace tapeloom::doctor

#include "internal/platform/system.h"

namespace tapeloom::platform {

const bool kWindows = true;

}  // namespace tapeloom::platform

#include "internal/platform/system.h"

namespace tapeloom::platform {

const bool kWindows = false;

}  // namespace tapeloom::platform

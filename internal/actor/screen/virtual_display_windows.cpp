#include "internal/actor/screen/virtual_display.h"

namespace tapeloom::screen {

const std::string_view kVirtualDisplayProgram = "";

// A Windows session always has its desktop, and a second one would be out of
// the user's sight: recordings use the real one.
bool WantsVirtualDisplay(bool) {
  return false;
}

Expected<std::unique_ptr<VirtualDisplay>> StartVirtualDisplay(std::int64_t, std::int64_t) {
  return fail("no private display on Windows");
}

}  // namespace tapeloom::screen

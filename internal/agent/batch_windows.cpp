#include <windows.h>

#include "internal/agent/batch.h"
#include "internal/platform/process.h"
#include "internal/platform/text.h"

namespace tapeloom::agent {

// One desktop: two runs would record each other's windows.
std::int64_t defaultJobs() {
  return 1;
}
std::int64_t maxJobs() {
  return 1;
}

std::string thisProgram() {
  std::wstring self(32768, L'\0');
  self.resize(GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  return text::fromUtf16(
      std::u16string_view(reinterpret_cast<const char16_t*>(self.data()), self.size()));
}

// Every child is in tapeloom's job, which ends it with the batch.
void tieRunToBatch(platform::Command&) {}

// The run shares the batch's console, whose Ctrl+C, close, logoff and
// shutdown reach it as they reach the batch: it winds down by itself.
void askToWindDown(platform::Process&) {}

}  // namespace tapeloom::agent

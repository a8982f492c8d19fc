// The pid file the PowerShell wrapper writes (ANSI, UTF-8 or UTF-16 after a
// byte-order mark) through the reader the Windows console launcher uses.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support.h"
#include "internal/agent/wrapper_script.h"

using namespace tapeloom;

namespace {

std::string utf16le(std::string_view ascii) {
  std::string out;
  for (const char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto pid = agent::parseLaunchPid(bytes);
  if (!pid) return 0;
  fuzz::check(*pid != 0, "no process has id 0");
  // The id's digits are in the file, one byte or one UTF-16 unit each, after
  // any leading zeros.
  const std::string digits = std::to_string(*pid);
  fuzz::check(bytes.find(digits) != std::string_view::npos ||
                  bytes.find(utf16le(digits)) != std::string_view::npos,
              "the id read is the one written");
  return 0;
}

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/platform/error.h"

// A private display for a recording on a machine without a desktop, or one
// that must not share its screen with anything else.
namespace tapeloom::screen {

inline constexpr std::int64_t kVirtualDisplayWidth = 1920;
inline constexpr std::int64_t kVirtualDisplayHeight = 1080;

// A running private display. While it lives, this process and every child it
// starts see it as their display; when it goes, the server is ended and the
// process's own display settings come back.
class VirtualDisplay {
 public:
  virtual ~VirtualDisplay() = default;
  virtual std::string Describe() const = 0;  // e.g. "Xvfb :3 1920x1080"
};

// Whether a run gets a private display: when the scenario asks for one, or
// when there is no desktop to record at all.
bool WantsVirtualDisplay(bool asked);

// Starts the private display of the given size. Windows has none.
Expected<std::unique_ptr<VirtualDisplay>> StartVirtualDisplay(std::int64_t w, std::int64_t h);

// The program that serves it, for doctor ("" where there is none).
extern const std::string_view kVirtualDisplayProgram;

}  // namespace tapeloom::screen

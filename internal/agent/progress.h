#pragma once

#include <functional>
#include <string_view>

#include "internal/platform/envelope.h"

namespace tapeloom::agent {

// Where a step reports what it does: one progress event per call.
using Progress = std::function<void(std::string_view message)>;

// Writes one progress event line to standard error; safe from any thread.
using envelope::progress;

}  // namespace tapeloom::agent

#pragma once

#include <functional>
#include <string_view>

namespace tapeloom::agent {

// Where a step reports what it does: one progress event per call.
using Progress = std::function<void(std::string_view message)>;

// Writes one progress event line to standard error; safe from any thread.
void progress(std::string_view message);

}  // namespace tapeloom::agent

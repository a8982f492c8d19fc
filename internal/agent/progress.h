#pragma once

#include <string_view>

namespace tapeloom::agent {

// Writes one progress event line to standard error; safe from any thread.
void progress(std::string_view message);

}  // namespace tapeloom::agent

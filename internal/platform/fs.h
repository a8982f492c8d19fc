#pragma once

#include <string>

#include "internal/platform/error.h"

// File system access; paths are UTF-8 text on every platform.
namespace tapeloom::platform {

Result<std::string> readFile(const std::string& path);

}  // namespace tapeloom::platform

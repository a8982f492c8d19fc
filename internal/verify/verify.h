#pragma once

#include <cstdint>
#include <string>

#include "internal/platform/error.h"
#include "internal/platform/json.h"

namespace tapeloom::verify {

// Probes a finished video and samples frames from it; gives the JSON result.
tapeloom::Result<json::Value> Run(const std::string& video, std::int64_t frames,
                                  const std::string& outDir);

}  // namespace tapeloom::verify

#pragma once

#include "internal/platform/error.h"
#include "internal/platform/json.h"

namespace tapeloom::doctor {

tapeloom::Result<json::Value> Run();

}  // namespace tapeloom::doctor

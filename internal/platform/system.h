#pragma once

// The system this build runs on, for the few places whose behaviour differs
// by it and which have no platform function of their own to ask.
namespace tapeloom::platform {

extern const bool kWindows;

}  // namespace tapeloom::platform

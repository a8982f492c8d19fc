#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tapeloom::platform {

// Looks a variable up the way the operating system does: on Windows without
// regard to letter case. Unset gives nullopt; set-but-empty gives "".
std::optional<std::string> lookupEnv(std::string_view name);

// Sets a variable of this process (and of the children it starts from now on).
bool setEnv(std::string_view name, std::string_view value);
bool unsetEnv(std::string_view name);

using EnvLookup = std::function<std::string(std::string_view name)>;

// Replaces $NAME, ${NAME} and the one-character forms ($1, $$, $? ...) with the
// value of the variable; an unset variable gives "". There is no escape for a
// literal dollar sign before a name, and %NAME% is left alone.
std::string expandReferences(std::string_view text, const EnvLookup& lookup);
std::string expandReferences(std::string_view text);

}  // namespace tapeloom::platform

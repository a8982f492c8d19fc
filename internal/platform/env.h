#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace tapeloom::platform {

// Looks a variable up the way the operating system does: on Windows without
// regard to letter case. Unset gives nullopt; set-but-empty gives "".
std::optional<std::string> lookupEnv(std::string_view name);

// Sets a variable of this process (and of the children it starts from now on).
bool setEnv(std::string_view name, std::string_view value);
bool unsetEnv(std::string_view name);

using EnvLookup = std::function<std::string(std::string_view name)>;
// Nothing for a variable that is not set.
using EnvFind = std::function<std::optional<std::string>(std::string_view name)>;

// Replaces $NAME, ${NAME} and the one-character forms ($1, $?, ...) with the
// value of the variable; an unset variable gives "". "$$" is a literal "$", the
// one way to write one before a name (PowerShell's $env:TEMP is $$env:TEMP);
// %NAME% is left alone.
std::string expandReferences(std::string_view text, const EnvLookup& lookup);
std::string expandReferences(std::string_view text);

// The same for text in which a piece lost to an unset variable would go
// unnoticed: a reference to a variable that is not set, or one of bad syntax
// ("${}", an unclosed "${"), is an error naming it as written.
tapeloom::Expected<std::string> expandSetReferences(std::string_view text, const EnvFind& find);
tapeloom::Expected<std::string> expandSetReferences(std::string_view text);

// The shells that the scenario's pre and post commands are handed to.
enum class CommandShell { Sh, PowerShell };

// A command for that shell with each reference written as the shell's own
// reference to the same variable ("${NAME}" for sh, "${env:NAME}" for
// PowerShell), so that the shell reads the value as data: a value that holds
// "; rm -rf ~" or "$(...)" is never run. "$$" is a literal "$", as above; a
// name sh cannot spell gives its value quoted as a literal.
std::string shellReferences(std::string_view command, CommandShell shell);

}  // namespace tapeloom::platform

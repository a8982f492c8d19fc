#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/progress.h"
#include "internal/platform/env.h"
#include "internal/platform/error.h"
#include "internal/platform/process.h"

// Preparing the agent's working folder and its user configuration around a run.
namespace tapeloom::agent {

inline constexpr std::string_view kSentinelName = ".tapeloom-done";
// Held by the run that uses the folder; it names that run's process.
inline constexpr std::string_view kLockName = ".tapeloom-lock";

// LOCALAPPDATA (else the per-user cache folder) joined with tapeloom/agent-cwd.
std::string defaultAgentCwd();

// Removes everything in the folder but the entry named `keep`: folders with
// what is in them, links without what they point to. Gives how many entries
// of the folder itself went; stops at the first that cannot be removed.
tapeloom::Expected<std::size_t> emptyFolder(const std::string& dir, std::string_view keep);

// The prompt followed by the paragraph that asks the agent to create the
// sentinel file as its very last action.
std::string appendCompletionInstruction(std::string_view prompt, std::string_view sentinel);

// That paragraph alone, as it follows the prompt (its leading blank line
// included), and the command it asks for: tapeloom's words in the agent's
// session, which are none of the agent's steps.
std::string completionParagraph(std::string_view sentinel);
std::string completionCommand(std::string_view sentinel);

// The agent's permission rules that let it run that command in any permission
// mode: `echo` is a command it runs unasked, but it asks before a redirection
// writes a file, and checks the path as written and the path it resolves to.
// Empty when it cannot be let: the agent refuses a redirection to a path with
// * ? [ ] { or } whatever its rules say, unless Bash is allowed whole.
std::vector<std::string> completionPermissions(std::string_view sentinel,
                                               std::string_view physical_sentinel);

// Marks the folder as trusted in the agent's ~/.claude.json, so that it does not
// stop at its trust question. The file is never created, and is either left as
// it was or replaced whole.
Status ensureTrusted(const std::string& cwd);

// ensureTrusted on the given file; before_commit runs between writing the new
// text and replacing the file, where another writer's change must be caught.
Status ensureTrustedFile(const std::string& path, const std::string& cwd,
                         const std::function<void()>& before_commit);

// Deletes the agent's earlier session transcripts of this folder, and tells
// `report` how many went from where.
void clearAgentSessions(const std::string& cwd, const Progress& report);

// The file the agent writes the transcript of a session (--session-id) to,
// when it runs in the folder; "" without a home folder.
std::string transcriptPath(const std::string& cwd, const std::string& session);

// The name the agent gives the folder of a working folder's transcripts.
std::string transcriptFolderName(std::string_view cwd);

// The folder as the agent sees it once it runs there: links resolved, without
// a trailing separator. The path as given when it cannot be resolved.
std::string physicalFolder(const std::string& cwd);

// Runs one pre/post command through the platform's shell; its output goes to
// tapeloom's standard error. A command still running after the bound, or once
// `cancelled` says so, is ended together with everything it started.
inline constexpr std::chrono::milliseconds kNoBound = std::chrono::milliseconds::max();
Status runShell(const std::string& command, std::chrono::milliseconds bound = kNoBound,
                const std::function<bool()>& cancelled = nullptr);

// --- per platform ----------------------------------------------------------

// The keys under "projects" that name the folder.
std::vector<std::string> trustKeys(const std::string& cwd);

// The shell that runs pre and post (sh on Linux, PowerShell on Windows), and
// its program and arguments for one command text.
extern const platform::CommandShell kCommandShell;
tapeloom::Expected<platform::Command> shellCommand(const std::string& command);

// The per-user cache folder, or "" when the platform has none.
std::string userCacheDir();

}  // namespace tapeloom::agent

#pragma once

#include <string>
#include <vector>

#include "internal/agent/scenario.h"

namespace tapeloom::agent {

// What a run starts the agent with. The run works it out from the scenario,
// which stays as loaded; the launcher reads nothing else.
struct AgentStart {
  std::string cwd;            // the working folder, absolute
  std::string prompt;         // as the agent gets it (prompt completion: with the paragraph)
  bool typed_prompt = false;  // typed into its input once it runs, not its argument
  std::string settings;       // its --settings file; "" for none
  std::string session_id;     // its --session-id; "" for none
  Completion completion = Completion::Prompt;
  std::string sentinel;  // the completion sentinel, which the console removes when it goes
  // Where a console whose terminal keeps the agent's exit status to itself
  // has the agent's end recorded, in the run's own folder: its exit status,
  // and what it wrote to its standard error. "" for none.
  std::string exit_status;
  std::string error_output;
  // The scenario's flags for the agent and its terminal, as given.
  std::string permission_mode;
  std::vector<std::string> allowed_tools;
  std::string mcp_config;
  std::string model;
  TerminalConfig terminal;
  bool verbose = true;
  bool hide_account = true;
};

}  // namespace tapeloom::agent

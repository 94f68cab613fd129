#pragma once

// Command bodies that echo what the bridge handed them, for the bridge's tests.

#include <string>
#include <vector>

#include "shell/commands.hpp"

namespace marn {

struct EchoCall {
  std::string command;
  Json args;  // the decoded JSON arguments by name (none: null)
};

// Every body that ran, in order; from any thread.
std::vector<EchoCall> echo_calls();
void clear_echo_calls();

}  // namespace marn

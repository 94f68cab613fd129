#pragma once

// The boundary between the pages and the host: one invocation per command call, answered once.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "shell/app.hpp"

namespace marn {

// Raw bytes a page sent instead of JSON.
struct BytesPayload {
  std::string bytes;
};

// What a command answers: a JSON value, or one text that rejects the page's promise.
using CommandAnswer = std::variant<nlohmann::ordered_json, std::string>;

// Answers the page once; safe to call from any thread (the shell takes the answer to its view on
// the main thread).
using Responder = std::function<void(CommandAnswer)>;

struct Invocation {
  std::string name;
  std::variant<nlohmann::json, BytesPayload> payload;
  Responder respond;
  std::string window;  // label of the window whose page sent it
};

// Handles a call on the main thread: false when the name is none of the commands (the shell
// then rejects it with "Command {} not found"); otherwise takes over the responder and answers
// exactly once, inline for a sync command and from a task on the runtime for an async one.
bool invoke_handler(App& app, Invocation invocation);

// The shell's rejection of a name that is none of the commands: "Command {name} not found".
std::string command_not_found_text(std::string_view name);

}  // namespace marn

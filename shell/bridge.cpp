#include "shell/bridge.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "core/base/json.hpp"
#include "core/base/json_reader.hpp"
#include "core/base/json_write.hpp"
#include "shell/commands.hpp"
#include "shell/context/build_settings.hpp"

namespace marn {
namespace {

// Takes a command's arguments out of its payload, one key at a time, with the rejection texts
// the pages' bridge expects. Every failure is one sentence naming the key and the command.
class ArgReader {
 public:
  ArgReader(App& app, std::string_view command, const std::variant<nlohmann::json, BytesPayload>& payload)
      : app_(app), command_(command), payload_(payload) {}

  Result<StatePtr> state() const {
    auto state = app_.try_app_state();
    if (!state) return invalid("state", "the app's state isn't registered yet");
    return state;
  }

  // A key that must be there and not null.
  template <class T, class Read>
  Result<T> required(std::string_view key, Read read) const {
    auto value = lookup(key);
    if (!value) return std::move(value).error();
    if (!*value) return invalid(key, fmt::format("command {} missing required key {}", command_, key));
    return typed<T>(key, **value, read);
  }

  // A key that may be left out or null (none); a payload that isn't an object is none too.
  template <class T, class Read>
  Result<std::optional<T>> optional(std::string_view key, Read read) const {
    auto value = lookup(key);
    if (!value) return std::move(value).error();
    if (!*value || (*value)->is_null()) return std::optional<T>();
    auto got = typed<T>(key, **value, read);
    if (!got) return std::move(got).error();
    return std::optional<T>(std::move(got).value());
  }

 private:
  Error invalid(std::string_view key, std::string_view why) const {
    return Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, why));
  }

  // The key's value as the strict reader sees it (numbers keep whether they were written with a
  // fraction or an exponent), or none when the payload is no object or lacks the key.
  Result<std::optional<JsonValue>> lookup(std::string_view key) const {
    if (std::holds_alternative<BytesPayload>(payload_)) {
      return invalid(key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                                      command_, key));
    }
    const auto& json = std::get<nlohmann::json>(payload_);
    if (!json.is_object()) return std::optional<JsonValue>();
    auto it = json.find(key);
    if (it == json.end()) return std::optional<JsonValue>();
    auto parsed = parse_json(write_sorted(*it));
    if (!parsed) return invalid(key, parsed.error().full());
    return std::optional<JsonValue>(std::move(parsed).value());
  }

  template <class T, class Read>
  Result<T> typed(std::string_view key, const JsonValue& value, Read read) const {
    Result<T> got = read(value);
    if (!got) return invalid(key, got.error().full());
    return got;
  }

  App& app_;
  std::string_view command_;
  const std::variant<nlohmann::json, BytesPayload>& payload_;
};

// How each parameter type of a command body is taken: the held value and how it is passed on.
template <class P>
struct Arg;

template <>
struct Arg<const AppState&> {
  static constexpr bool json = false;
  using Held = StatePtr;
  static Result<Held> take(const ArgReader& r, std::string_view) { return r.state(); }
  static const AppState& pass(const Held& h) { return *h; }
};
template <>
struct Arg<StatePtr> {
  static constexpr bool json = false;
  using Held = StatePtr;
  static Result<Held> take(const ArgReader& r, std::string_view) { return r.state(); }
  static Held pass(const Held& h) { return h; }
};
template <>
struct Arg<bool> {
  static constexpr bool json = true;
  using Held = bool;
  static Result<Held> take(const ArgReader& r, std::string_view key) { return r.required<bool>(key, json_bool); }
  static Held pass(Held h) { return h; }
};
// A whole number: an unsigned integer written without sign, fraction or exponent.
template <>
struct Arg<std::uint64_t> {
  static constexpr bool json = true;
  using Held = std::uint64_t;
  static Result<Held> take(const ArgReader& r, std::string_view key) {
    return r.required<std::uint64_t>(key, json_u64);
  }
  static Held pass(Held h) { return h; }
};
template <>
struct Arg<std::optional<std::uint64_t>> {
  static constexpr bool json = true;
  using Held = std::optional<std::uint64_t>;
  static Result<Held> take(const ArgReader& r, std::string_view key) {
    return r.optional<std::uint64_t>(key, json_u64);
  }
  static Held pass(Held h) { return h; }
};
template <>
struct Arg<std::optional<std::uint32_t>> {
  static constexpr bool json = true;
  using Held = std::optional<std::uint32_t>;
  static Result<Held> take(const ArgReader& r, std::string_view key) {
    return r.optional<std::uint32_t>(key, json_u32);
  }
  static Held pass(Held h) { return h; }
};
template <>
struct Arg<const std::string&> {
  static constexpr bool json = true;
  using Held = std::string;
  static Result<Held> take(const ArgReader& r, std::string_view key) {
    return r.required<std::string>(key, json_text);
  }
  static const std::string& pass(const Held& h) { return h; }
};

// The JSON keys of one command, in the order of its body's parameters.
struct Keys {
  std::array<std::string_view, 2> names{};
};

// Takes every parameter in order, state first where the body has one; the first that fails
// rejects the call and the ones after it are not looked at.
template <class... P>
Result<std::tuple<typename Arg<P>::Held...>> take_args(const ArgReader& r, const Keys& keys) {
  std::optional<Error> failed;
  std::size_t next_key = 0;
  auto one = [&]<class Q>(std::type_identity<Q>) -> std::optional<typename Arg<Q>::Held> {
    if (failed) return std::nullopt;
    std::string_view key;
    if constexpr (Arg<Q>::json) key = keys.names[next_key++];
    auto got = Arg<Q>::take(r, key);
    if (!got) {
      failed = std::move(got).error();
      return std::nullopt;
    }
    return std::move(got).value();
  };
  // A braced list runs its elements left to right.
  std::tuple<std::optional<typename Arg<P>::Held>...> got{one(std::type_identity<P>{})...};
  (void)one;  // unused for a body without parameters
  if (failed) return std::move(*failed);
  return std::apply([](auto&... held) { return std::tuple<typename Arg<P>::Held...>(std::move(*held)...); }, got);
}

void answer(const Responder& respond, Result<Json> result) {
  if (result) {
    respond(CommandAnswer(std::in_place_index<0>, std::move(result).value()));
  } else {
    respond(CommandAnswer(std::in_place_index<1>, result.error().full()));
  }
}

// A body's parameters after the app handle.
template <auto Body>
struct Signature;
template <class R, class... P, R (*Body)(App&, P...)>
struct Signature<Body> {
  using Args = std::tuple<typename Arg<P>::Held...>;
  static constexpr std::size_t json_keys = (std::size_t{0} + ... + (Arg<P>::json ? 1 : 0));

  static Result<Args> take(const ArgReader& r, const Keys& keys) { return take_args<P...>(r, keys); }

  // `args` must outlive what the body returns: an async body may hold references into it.
  static R call(App& app, Args& args) { return call_with(app, args, std::index_sequence_for<P...>{}); }

  template <std::size_t... I>
  static R call_with(App& app, Args& args, std::index_sequence<I...>) {
    return Body(app, Arg<P>::pass(std::get<I>(args))...);
  }
};

struct Row;
using Handler = void (*)(App&, Invocation, const Row&);

struct Row {
  std::string_view name;
  Handler handler;
  Keys keys;
};

template <auto Body>
void run_sync(App& app, Invocation invocation, const Row& row) {
  const ArgReader reader(app, row.name, invocation.payload);
  auto args = Signature<Body>::take(reader, row.keys);
  if (!args) {
    answer(invocation.respond, std::move(args).error());
    return;
  }
  answer(invocation.respond, Signature<Body>::call(app, *args));
}

// Owns the invocation for the whole call: the arguments are read here, on the runtime, and the
// page is answered when the body ends. The arguments stay in this frame while the body runs.
template <auto Body>
Task<void> async_command_task(App& app, Invocation invocation, Row row) {
  const ArgReader reader(app, row.name, invocation.payload);
  auto args = Signature<Body>::take(reader, row.keys);
  if (!args) {
    answer(invocation.respond, std::move(args).error());
    co_return;
  }
  Result<Json> result = co_await Signature<Body>::call(app, *args);
  answer(invocation.respond, std::move(result));
}

template <auto Body>
void run_async(App& app, Invocation invocation, const Row& row) {
  app.runtime.spawn(async_command_task<Body>(app, std::move(invocation), row), fmt::format("command {}", row.name));
}

template <auto Body, class... K>
constexpr Row sync_row(std::string_view name, K... keys) {
  static_assert(sizeof...(K) == Signature<Body>::json_keys, "one key for each JSON parameter of the body");
  return Row{name, &run_sync<Body>, Keys{{std::string_view(keys)...}}};
}
template <auto Body, class... K>
constexpr Row async_row(std::string_view name, K... keys) {
  static_assert(sizeof...(K) == Signature<Body>::json_keys, "one key for each JSON parameter of the body");
  return Row{name, &run_async<Body>, Keys{{std::string_view(keys)...}}};
}

// Test builds only: an async command with nothing behind it, so the pages' bridge can be shown
// an answer that comes from a task.
Task<Result<Json>> command_test_async_echo(App& app, const std::string& text) { co_return Json(text); }

const std::array kRows = {
    sync_row<&command_get_state>("get_state"),
    sync_row<&command_activity>("activity", "n"),
    sync_row<&command_answer_approval>("answer_approval", "id", "allow"),
    sync_row<&command_pause>("pause", "minutes"),
    sync_row<&command_set_home_internet>("set_home_internet", "on"),
    async_row<&command_set_browser>("set_browser", "on"),
    async_row<&command_open_browser>("open_browser"),
    async_row<&command_forget_browser>("forget_browser"),
    sync_row<&command_set_commands>("set_commands", "on"),
    sync_row<&command_stop_commands>("stop_commands"),
    async_row<&command_add_folder>("add_folder"),
    sync_row<&command_remove_folder>("remove_folder", "path"),
    sync_row<&command_set_folder_ask>("set_folder_ask", "path", "ask"),
    sync_row<&command_set_screen>("set_screen", "on"),
    sync_row<&command_stop_screen>("stop_screen"),
    sync_row<&command_resume_screen>("resume_screen"),
    sync_row<&command_set_screen_ask>("set_screen_ask", "ask"),
    sync_row<&command_set_screen_auto_hand_back>("set_screen_auto_hand_back", "secs"),
    sync_row<&command_request_screen_permissions>("request_screen_permissions"),
    sync_row<&command_open_privacy_pane>("open_privacy_pane", "which"),
    sync_row<&command_screen_image>("screen_image", "name"),
    sync_row<&command_screen_pill>("screen_pill"),
    sync_row<&command_relaunch>("relaunch"),
    async_row<&command_start_pairing>("start_pairing"),
    async_row<&command_unlink>("unlink"),
    async_row<&command_check_updates>("check_updates"),
    async_row<&command_restart_to_update>("restart_to_update"),
    sync_row<&command_control_planes>("control_planes"),
    sync_row<&command_set_control_plane>("set_control_plane", "url"),
    sync_row<&command_open_vantrel>("open_vantrel"),
};
static_assert(kRows.size() == 30);

const Row kTestAsyncEcho = async_row<&command_test_async_echo>("test_async_echo", "text");

// Whole name, byte for byte: no prefix, alias or other letter case.
const Row* find_row(std::string_view name) {
  for (const auto& row : kRows) {
    if (row.name == name) return &row;
  }
  if (build_settings::kTestBuild && name == kTestAsyncEcho.name) return &kTestAsyncEcho;
  return nullptr;
}

}  // namespace

bool invoke_handler(App& app, Invocation invocation) {
  const Row* row = find_row(invocation.name);
  if (!row) return false;
  row->handler(app, std::move(invocation), *row);
  return true;
}

std::string command_not_found_text(std::string_view name) { return fmt::format("Command {} not found", name); }

}  // namespace marn

#include "core/commands/exec_service.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/base/async/async.hpp"
#include "core/base/clock.hpp"
#include "core/base/durations.hpp"
#include "core/base/text.hpp"
#include "core/commands/ask_person.hpp"
#include "core/commands/command_line.hpp"
#include "core/commands/exec_request.hpp"
#include "core/commands/folders.hpp"
#include "core/commands/process.hpp"
#include "core/commands/service_stream.hpp"
#include "core/commands/working_folder.hpp"
#include "core/model/activity_log.hpp"
#include "core/commands/commands_host.hpp"
#include "core/model/activity_task.hpp"

namespace marn {

namespace {

using json = nlohmann::json;

constexpr std::size_t kReadBytes = 16384;
constexpr std::size_t kOutputQueueChunks = 32;
constexpr std::size_t kRecordedCommandChars = 500;
constexpr std::size_t kListedCommandChars = 200;

constexpr std::string_view kWaitingText = "waiting for the person at the computer to allow it";
constexpr std::string_view kNotAllowed = "not allowed on the computer (the person said no, or didn't answer)";
constexpr std::string_view kTimedOut = "timed out";
constexpr std::string_view kStoppedByBox = "stopped by the box";
constexpr std::string_view kStoppedOnComputer = "stopped on the computer";

// Remembers a yes in mode "once" for the folder at `path`. The command runs whatever the save
// gives: when it fails, the yes is undone in memory (the next run asks again) and the failure
// goes to standard error.
void remember_approved_programs(SettingsStore& settings, const std::string& path,
                                const std::vector<std::string>& items) {
  std::vector<std::string> added;
  const auto apply = [&](Settings& s) {
    for (const auto& f : s.folders) {
      if (f.path != path) continue;
      for (const auto& item : items) {
        const auto& approved = f.approved_programs;
        if (std::find(approved.begin(), approved.end(), item) == approved.end() &&
            std::find(added.begin(), added.end(), item) == added.end()) {
          added.push_back(item);
        }
      }
      break;
    }
    remember_programs(s, path, items);
  };
  const auto undo = [&](Settings& s) {
    for (auto& f : s.folders) {
      if (f.path != path) continue;
      std::erase_if(f.approved_programs, [&](const std::string& item) {
        return std::find(added.begin(), added.end(), item) != added.end();
      });
      break;
    }
    return true;
  };
  auto outcome = settings.change_settings(SettingsEdit(apply, undo, false));
  report_unsaved_approval(outcome.saved);
}

// One read of one of the command's pipes.
struct OutputChunk {
  MessageKind kind = MessageKind::stdout_data;
  // The read, behind room for its message's framing: it is queued to the box as it is.
  std::vector<std::uint8_t> message;
  std::size_t size() const { return message.size() - ServiceStream::kMessageHeadroom; }
};

// What the command's output came to. Written only by the output pump; the service reads it once
// the pump has stopped taking chunks.
struct OutputTally {
  std::uint64_t cap = 0;
  std::uint64_t read = 0;  // every byte read from both pipes
  std::uint64_t sent = 0;  // never above the cap
  bool truncated = false;
};

// "{reason}; {size} of output{, cut off at the cap}".
std::string output_summary(const std::optional<std::string>& reason, const OutputTally& tally) {
  return fmt::format("{}{} of output{}", reason ? *reason + "; " : std::string(), format_size(tally.read),
                     tally.truncated ? ", cut off at the cap" : "");
}

// Passes the box's input on to the service's stream until the box ends it, the stream stops or
// the service is done with it (`stop`); then closes `to`. The service can thus end its own
// reading of the box, which a read of the stream itself can't be woken from.
Task<void> relay_box_input(Queue<StreamInput> from, Queue<StreamInput> to, StopSignal stop) {
  for (;;) {
    auto item = co_await from.recv(stop);
    if (!item) break;
    auto sent = co_await to.send(std::move(*item), stop);
    if (!sent) break;
  }
  to.close();
}

// Reads the box's messages while the command runs: a kill request notifies `kills`; the end of
// the box's side ends the task (its messages are not read again); everything else is ignored.
Task<void> read_box_task(ServiceStream& stream, Notify kills) {
  for (;;) {
    auto got = co_await stream.recv_message();
    switch (got.kind) {
      case Received::Kind::json:
        if (is_kill_request(got.json)) kills.notify_one();
        break;
      case Received::Kind::binary:
      case Received::Kind::bad:
        break;
      case Received::Kind::ended:
      case Received::Kind::timed_out:
      case Received::Kind::stopped:
        co_return;
    }
  }
}

// Reads one pipe of the command in reads of up to 16384 bytes and queues each read. The last
// reader to end closes the queue, so the pump sees the end of the output.
Task<void> read_pipe_task(PipeReader pipe, MessageKind kind, Queue<OutputChunk> output,
                          std::shared_ptr<int> readers_left, StopSignal stop) {
  constexpr std::size_t kRoom = ServiceStream::kMessageHeadroom;
  for (;;) {
    // Each read goes into its own chunk, so its bytes are not copied on their way to the box.
    OutputChunk chunk;
    chunk.kind = kind;
    chunk.message.resize(kRoom + kReadBytes);
    auto n = co_await pipe.read_some(std::span(chunk.message).subspan(kRoom));
    if (!n.ok() || *n == 0) break;
    chunk.message.resize(kRoom + *n);
    // A short read, such as one line, doesn't keep a whole read's room while it is queued.
    if (*n < kReadBytes / 2) chunk.message.shrink_to_fit();
    auto queued = co_await output.send(std::move(chunk), stop);
    if (!queued) break;
  }
  if (--*readers_left == 0) output.close();
}

// Hands the command's output to the box, within the cap: a chunk is counted whole, sent up to
// what the cap leaves, and dropped beyond it, so a command past its cap never waits on the box.
// Runs beside the service, so that the exit, a kill, the time-out and the stops are seen while
// an output message waits for the box's credit.
Task<void> pump_output_task(ServiceStream& stream, Queue<OutputChunk> output, OutputTally& tally, StopSignal stop) {
  for (;;) {
    auto chunk = co_await output.recv(stop);
    if (!chunk) break;
    const std::uint64_t length = chunk->size();
    tally.read += length;
    if (tally.sent >= tally.cap) {
      tally.truncated = true;
      continue;
    }
    const std::uint64_t n = std::min(tally.cap - tally.sent, length);
    tally.sent += n;
    if (n < length) tally.truncated = true;
    chunk->message.resize(ServiceStream::kMessageHeadroom + static_cast<std::size_t>(n));
    (void)co_await stream.send_built(chunk->kind, std::move(chunk->message));
  }
}

// One exec stream from its first request on. Lives in serve_exec's frame; every task it starts
// has ended before it returns.
class ExecSession {
 public:
  // `box_input` feeds the stream through the relay that `relay_stop` ends.
  ExecSession(ServiceStream& stream, const StreamTask& task, BlockingPool& pool, Executor ex,
              Queue<StreamInput> box_input, StopSignal relay_stop)
      : stream_(stream),
        task_(task),
        pool_(pool),
        ex_(std::move(ex)),
        services_(*task.services),
        box_input_(std::move(box_input)),
        relay_stop_(std::move(relay_stop)) {}

  Task<void> serve(const JsonValue& request);

 private:
  // What the checks settled on, for the run.
  struct Plan {
    ExecRequest request;
    Shell shell = Shell::sh;
    std::string line;     // the command line as shown
    std::string cwd;      // the resolved working folder
    std::string cwd_text; // its display form
  };

  Task<std::optional<Plan>> check(const JsonValue& request);
  Task<bool> ask(const Plan& plan, const AllowedFolder& folder, const std::vector<std::string>& ask_list);
  Task<void> run(Plan plan);
  // The steps of run, in order.
  Task<std::optional<ChildCommand>> build_command(const Plan& plan);
  Task<std::optional<ChildProcess>> start_command(const Plan& plan, ChildCommand command);
  Task<Oversight::Registration> announce_started(const Plan& plan, pid_t pid, std::uint64_t timeout_sec);
  Task<std::optional<std::string>> wait_for_exit(ChildProcess& child, ExitWatch& exit_watch, Notify& kills,
                                                 const Oversight::Registration& registration,
                                                 std::uint64_t timeout_sec);

  Task<void> refuse_request(std::string text, std::string command, std::optional<std::string> cwd);
  Task<void> record_command(std::string action, const std::string& line, std::optional<std::string> cwd,
                            std::optional<std::int32_t> exit_code, std::optional<std::uint64_t> ms,
                            std::optional<std::string> detail);

  ServiceStream& stream_;
  const StreamTask& task_;
  BlockingPool& pool_;
  Executor ex_;
  ZozaHost& services_;
  Queue<StreamInput> box_input_;
  StopSignal relay_stop_;
  std::string by_;
};

Task<void> ExecSession::serve(const JsonValue& request) {
  by_ = read_by(request);
  auto plan = co_await check(request);
  if (!plan) co_return;
  co_await run(std::move(*plan));
}

Task<void> ExecSession::record_command(std::string action, const std::string& line, std::optional<std::string> cwd,
                                       std::optional<std::int32_t> exit_code, std::optional<std::uint64_t> ms,
                                       std::optional<std::string> detail) {
  activity::Command event{std::move(action), truncate_chars(line, kRecordedCommandChars), std::move(cwd), by_,
                          exit_code, ms, std::move(detail)};
  co_await record_activity_on(pool_, services_.activity, std::move(event));
}

Task<void> ExecSession::refuse_request(std::string text, std::string command, std::optional<std::string> cwd) {
  co_await record_command("refused", command, std::move(cwd), std::nullopt, std::nullopt, text);
  co_await refuse(stream_, text);
}

Task<std::optional<ExecSession::Plan>> ExecSession::check(const JsonValue& message) {
  auto parsed = parse_exec_request(message);
  if (!parsed) {
    co_await refuse_request(parsed.error().text, std::string(), std::nullopt);
    co_return std::nullopt;
  }
  Plan plan;
  plan.request = std::move(parsed).value();
  const ExecRequest& request = plan.request;
  const Settings settings = services_.settings_snapshot();

  auto shell = parse_shell(request.shell);
  if (!shell) {
    co_await refuse_request(shell.error().text, request.command, std::nullopt);
    co_return std::nullopt;
  }
  plan.shell = *shell;
  if (auto size = check_command_size(request.command); !size) {
    co_await refuse_request(size.error().text, request.command, std::nullopt);
    co_return std::nullopt;
  }
  plan.line = command_line(request, plan.shell);

  auto resolve = [cwd = request.cwd, settings] { return resolve_working_folder(cwd, settings); };
  auto located = co_await run_blocking(pool_, std::move(resolve));
  if (!located) {
    co_await refuse_request(located.error().text, plan.line, request.cwd);
    co_return std::nullopt;
  }
  plan.cwd = located->path;
  plan.cwd_text = display_path(plan.cwd);
  const AllowedFolder folder = settings.folders.at(*located->folder);

  const auto items = program_items(request.command, request.args, plan.shell);
  const auto ask_list = unapproved_programs(folder, items);
  if (ask_list.empty()) co_return plan;
  if (!co_await ask(plan, folder, ask_list)) {
    co_await refuse_request(std::string(kNotAllowed), plan.line, plan.cwd_text);
    co_return std::nullopt;
  }
  // The answer holds for the folder that was asked about: a link swapped or a folder removed
  // while the person read the question would move the command somewhere else.
  auto relocate = [cwd = request.cwd, now = services_.settings_snapshot()] {
    auto again = resolve_working_folder(cwd, now);
    std::optional<std::string> holder;
    if (again) holder = now.folders.at(*again->folder).path;
    return std::pair(std::move(again), std::move(holder));
  };
  auto [again, holder] = co_await run_blocking(pool_, std::move(relocate));
  if (!again) {
    co_await refuse_request(again.error().text, plan.line, plan.cwd_text);
    co_return std::nullopt;
  }
  if (again->path != plan.cwd || holder != folder.path) {
    co_await refuse_request(std::string(kNotAllowed), plan.line, plan.cwd_text);
    co_return std::nullopt;
  }
  co_return plan;
}

Task<bool> ExecSession::ask(const Plan& plan, const AllowedFolder& folder, const std::vector<std::string>& ask_list) {
  Oversight& oversight = commands_host(task_).oversight;
  // Without a window nobody can answer: the question is no at once, and the box hears no wait.
  if (oversight.can_ask()) (void)co_await send_waiting(stream_, kWaitingText);

  const std::string labels = joined_labels(ask_list);
  const std::string name = folder_name(folder.path);
  PendingApproval question;
  question.kind = "run";
  question.title = fmt::format("{} wants to run {} in {}", requester_name(by_), labels, name);
  question.detail = plan.line;
  question.by = by_;
  question.folder = folder.path;
  question.note = run_note(folder.ask, labels, name);
  const bool yes =
      co_await ask_person(oversight, std::move(question), task_.stop, services_.durations.approval, services_.clock);

  activity::Approval approval{fmt::format("run {} in {}", labels, plan.cwd_text), by_, yes,
                              truncate_chars(plan.line, kRecordedCommandChars)};
  co_await record_activity_on(pool_, services_.activity, std::move(approval));
  if (yes && folder.ask == AskMode::once) {
    ZozaHost* services = &services_;
    auto remember = [services, path = folder.path, ask_list] { remember_approved_programs(*services, path, ask_list); };
    co_await run_blocking(pool_, std::move(remember));
  }
  co_return yes;
}

// The command line made ready to spawn; none when it can't be (the stream was refused).
Task<std::optional<ChildCommand>> ExecSession::build_command(const Plan& plan) {
  const ExecRequest& request = plan.request;
  auto build = [shell = plan.shell, command = request.command, args = request.args, cwd = plan.cwd] {
    return build_shell_command(shell, command, args, cwd);
  };
  auto built = co_await run_blocking(pool_, std::move(build));
  if (!built) {
    co_await refuse_request(built.error().text, plan.line, plan.cwd_text);
    co_return std::nullopt;
  }
  co_return std::move(built).value();
}

// The running child; none when it couldn't start (the box was told, the stream ended).
Task<std::optional<ChildProcess>> ExecSession::start_command(const Plan& plan, ChildCommand command) {
  auto start_child = [command = std::move(command)] { return ChildProcess::spawn(command); };
  auto spawned = co_await run_blocking(pool_, std::move(start_child));
  if (!spawned) {
    const std::string message = "couldn't start it: " + spawned.error().full();
    co_await record_command("failed", plan.line, plan.cwd_text, std::nullopt, std::nullopt, message);
    json error = {{"t", "error"}, {"message", message}};
    (void)co_await stream_.send_json(error);
    co_await stream_.finish_stream();
    co_return std::nullopt;
  }
  co_return std::move(spawned).value();
}

// Lists the command for the person, records its start and tells the box.
Task<Oversight::Registration> ExecSession::announce_started(const Plan& plan, pid_t pid, std::uint64_t timeout_sec) {
  RunningCommand listed{truncate_chars(plan.line, kListedCommandChars), plan.cwd_text, by_, 0, services_.clock.now_ms()};
  auto registration = commands_host(task_).oversight.register_command(std::move(listed));

  co_await record_command("started", plan.line, plan.cwd_text, std::nullopt, std::nullopt, std::nullopt);
  json started = {{"t", "started"},          {"cwd", plan.cwd_text}, {"pid", pid},
                  {"shell", shell_name(plan.shell)}, {"timeoutSec", timeout_sec}};
  (void)co_await stream_.send_json(started);
  co_return registration;
}

// Waits for the command's exit; a time-out, a kill from the box or a stop on the computer on
// the way kills its group (each once) and gives the reason of the last of them.
Task<std::optional<std::string>> ExecSession::wait_for_exit(ChildProcess& child, ExitWatch& exit_watch, Notify& kills,
                                                            const Oversight::Registration& registration,
                                                            std::uint64_t timeout_sec) {
  const Deadline time_limit = deadline(std::chrono::seconds(timeout_sec));
  std::optional<std::string> reason;
  // A stop once handled is not watched again (it stays set); this flag stands in for it.
  const Flag never;
  bool deadline_seen = false;
  bool stream_stop_seen = false;
  bool command_stop_seen = false;
  for (;;) {
    WaitLimits limits;
    if (!deadline_seen) limits.at = time_limit.at;
    const Flag& stream_stop = stream_stop_seen ? never : task_.stop.flag();
    const Flag& command_stop = command_stop_seen ? never : registration.stop.flag();
    auto got = co_await first_of(std::move(limits), exit_watch.exited(), kills, stream_stop, command_stop);
    if (got.timed_out()) {
      deadline_seen = true;
      reason = std::string(kTimedOut);
    } else if (got.index() == 0) {
      break;
    } else if (got.index() == 1) {
      reason = std::string(kStoppedByBox);
    } else {
      (got.index() == 2 ? stream_stop_seen : command_stop_seen) = true;
      reason = std::string(kStoppedOnComputer);
    }
    // Output keeps flowing (or being dropped past the cap) while the group dies.
    child.kill_group();
  }
  co_return reason;
}

// The last message of a command's stream; its keys in byte order.
json exit_message(std::optional<std::int32_t> code, std::uint64_t ms, const OutputTally& tally,
                  const std::optional<std::string>& reason) {
  const bool timed_out = reason && *reason == kTimedOut;
  return json{{"t", "exit"},
              {"code", code ? json(*code) : json(nullptr)},
              {"ms", ms},
              {"outputBytes", tally.read},
              {"reason", reason ? json(*reason) : json(nullptr)},
              {"stopped", reason.has_value() && !timed_out},
              {"timedOut", timed_out},
              {"truncated", tally.truncated}};
}

Task<void> ExecSession::run(Plan plan) {
  const ExecRequest& request = plan.request;
  const std::uint64_t timeout_sec = effective_timeout_sec(request);
  OutputTally tally;
  tally.cap = effective_max_output(request);

  auto command = co_await build_command(plan);
  if (!command) co_return;
  const auto start = SteadyClock::now();
  auto spawned = co_await start_command(plan, std::move(*command));
  if (!spawned) co_return;
  ChildProcess child = std::move(*spawned);
  ExitWatch exit_watch(child, ex_);
  const auto registration = co_await announce_started(plan, child.pid(), timeout_sec);

  // The tasks beside this one, each with its own stop so that it can be ended alone; all of
  // them also end with the stream.
  auto output = Queue<OutputChunk>::bounded(kOutputQueueChunks);
  const StopSignal readers_stop = task_.stop.child();
  const StopSignal pump_stop = task_.stop.child();
  PipeReader out_pipe(child.take_stdout(), ex_);
  PipeReader err_pipe(child.take_stderr(), ex_);
  auto readers_left = std::make_shared<int>(2);
  const Flag out_ended =
      spawn(ex_, read_pipe_task(out_pipe, MessageKind::stdout_data, output, readers_left, readers_stop), "exec-stdout");
  const Flag err_ended =
      spawn(ex_, read_pipe_task(err_pipe, MessageKind::stderr_data, output, readers_left, readers_stop), "exec-stderr");
  const Flag pump_ended = spawn(ex_, pump_output_task(stream_, output, tally, pump_stop), "exec-output");
  Notify kills;
  const Flag box_ended = spawn(ex_, read_box_task(stream_, kills), "exec-box");

  const std::optional<std::string> reason = co_await wait_for_exit(child, exit_watch, kills, registration, timeout_sec);

  // Whatever the command left running in its group ends with it; only then is the leader reaped.
  auto status = child.exit_status();
  child.kill_group();
  (void)child.reap();

  auto drained = co_await next_of(pump_ended, deadline(services_.durations.output_drain));
  (void)drained;
  // A job that left the group may hold the pipes open: what it writes now is not waited for.
  pump_stop.request_stop();
  readers_stop.request_stop();
  out_pipe.close();
  err_pipe.close();
  commands_host(task_).oversight.unregister_command(registration.id);
  const auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count());

  std::optional<std::int32_t> code;
  if (status && status->ok() && (*status)->code) code = *(*status)->code;
  co_await record_command(reason ? "stopped" : "finished", plan.line, plan.cwd_text, code, ms,
                          output_summary(reason, tally));

  // The pump has taken its last chunk; at most the message it hands over still waits for room,
  // and the exit message must follow it. Every wait of the pump ends with the stream.
  co_await next_of(pump_ended);
  const json exit = exit_message(code, ms, tally, reason);
  (void)co_await stream_.send_json(exit);

  co_await next_of(out_ended);
  co_await next_of(err_ended);
  // The box's side is no longer read: ending its input ends the reader's wait.
  relay_stop_.request_stop();
  box_input_.close();
  co_await next_of(box_ended);
  co_await stream_.finish_stream();
}

}  // namespace

Task<void> serve_exec(StreamTask task, BlockingPool& pool) {
  const Executor ex = co_await boost::asio::this_coro::executor;
  co_await send_open_ok(task);
  // The stream reads the box's input through a relay of its own, which the service ends once
  // the command is over; nothing else could wake a read of the box that never comes.
  auto box_input = Queue<StreamInput>::unbounded();
  const StopSignal relay_stop = task.stop.child();
  const Flag relay_ended = spawn(ex, relay_box_input(task.incoming, box_input, relay_stop), "exec-box-input");
  StreamTask own = task;
  own.incoming = box_input;
  {
    ServiceStream stream(own, ex);
    auto request = co_await take_first_request(stream, task.services->durations.first_request, is_exec_request,
                                               "expected an exec request");
    if (request) {
      ExecSession session(stream, own, pool, ex, box_input, relay_stop);
      co_await session.serve(*request);
    }
  }
  relay_stop.request_stop();
  co_await next_of(relay_ended);
}

}  // namespace marn

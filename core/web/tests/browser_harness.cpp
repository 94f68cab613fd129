#include "core/web/tests/browser_harness.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace marn::testing {

namespace {

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void set_var(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv::ScopedEnv(Vars vars) {
  for (auto& [name, value] : vars) {
    const char* was = std::getenv(name.c_str());
    saved_.emplace_back(name, was != nullptr ? std::optional<std::string>(was) : std::nullopt);
    set_var(name, value);
  }
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) set_var(it->first, it->second);
}

void write_script(const std::filesystem::path& path, const std::string& body) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

std::filesystem::path chromium_wrapper(const std::filesystem::path& dir) {
  const auto path = dir / "chromium-wrapper";
  const std::string sandbox = ::geteuid() == 0 ? " --no-sandbox" : "";
  write_script(path, "exec /usr/lib/chromium/chromium" + sandbox + " \"$@\"\n");
  return path;
}

ScopedEnv::Vars chromium_env(const std::filesystem::path& dir) {
  return {
      {"VANTREL_MARN_CHROME", chromium_wrapper(dir).string()},
      {"VANTREL_MARN_BROWSER_HEADLESS", "1"},
      {"VANTREL_MARN_CHROME_ARGS", "--disable-gpu --disable-sync"},
  };
}

std::vector<std::string> command_line_of(pid_t pid) {
  const std::string raw = read_all("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  std::string current;
  for (char c : raw) {
    if (c == '\0') {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) args.push_back(current);
  return args;
}

std::vector<pid_t> chromes_of(const std::filesystem::path& profile_dir) {
  const std::string wanted = "--user-data-dir=" + profile_dir.string();
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    const auto args = command_line_of(pid);
    bool mine = false;
    bool helper = false;
    for (const auto& a : args) {
      if (a == wanted) mine = true;
      if (a.starts_with("--type=")) helper = true;
    }
    // The wrapper script execs chromium, so the browser process keeps the script's id.
    if (mine && !helper) {
      const std::string stat = read_all("/proc/" + name + "/stat");
      const auto close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
      out.push_back(pid);
    }
  }
  return out;
}

std::vector<pid_t> zombie_children() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_all(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (state == 'Z' && ppid == self) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

bool process_alive(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  const std::string stat = read_all("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && !(close + 2 < stat.size() && stat[close + 2] == 'Z');
}

}  // namespace marn::testing

#include <boost/asio/this_coro.hpp>

#include "core/base/async/async.hpp"

namespace marn::testing {

Task<Result<std::shared_ptr<CdpTestClient>>> CdpTestClient::connect(const std::string& url) {
  const Executor ex = co_await boost::asio::this_coro::executor;
  const StopSignal never;
  const Deadline until = deadline(std::chrono::seconds(10));
  auto socket = co_await DevToolsSocket::connect(ex, url, never, until);
  if (!socket) co_return std::move(socket).error();
  co_return std::shared_ptr<CdpTestClient>(new CdpTestClient(std::move(*socket)));
}

Task<Result<nlohmann::json>> CdpTestClient::call(std::string_view method, const nlohmann::json& params,
                                                 std::string_view session) {
  const std::uint64_t id = ++next_id_;
  nlohmann::json command = nlohmann::json::object();
  command["id"] = id;
  command["method"] = method;
  command["params"] = params;
  if (!session.empty()) command["sessionId"] = session;
  const std::string text = command.dump();
  auto sent = co_await socket_.send_text(text);
  if (!sent) co_return std::move(sent).error();
  const auto incoming = socket_.incoming();
  const Deadline until = deadline(std::chrono::seconds(20));
  for (;;) {
    auto got = co_await next_of(incoming, until);
    if (!got) co_return Error("no answer to " + std::string(method));
    if (got->kind != WsIncoming::Kind::text) co_return Error("the browser went during " + std::string(method));
    auto message = nlohmann::json::parse(got->bytes.begin(), got->bytes.end(), nullptr, false);
    if (!message.is_object()) continue;
    if (message.contains("id") && message["id"] == id) {
      if (message.contains("error")) co_return Error(message["error"].dump());
      co_return message.value("result", nlohmann::json::object());
    }
    events.push_back(std::move(message));
  }
}

Task<std::vector<std::string>> CdpTestClient::pages() {
  std::vector<std::string> out;
  const nlohmann::json none = nlohmann::json::object();
  auto got = co_await call("Target.getTargets", none, "");
  if (!got) co_return out;
  for (const auto& t : (*got)["targetInfos"]) {
    if (t["type"] == "page") out.push_back(t["targetId"]);
  }
  co_return out;
}

Task<Result<nlohmann::json>> CdpTestClient::evaluate_in(const std::string& target_id, std::string_view expression) {
  nlohmann::json attach = nlohmann::json::object();
  attach["targetId"] = target_id;
  attach["flatten"] = true;
  auto attached = co_await call("Target.attachToTarget", attach, "");
  if (!attached) co_return std::move(attached).error();
  const std::string session = (*attached)["sessionId"];
  nlohmann::json evaluate = nlohmann::json::object();
  evaluate["expression"] = expression;
  evaluate["returnByValue"] = true;
  auto value = co_await call("Runtime.evaluate", evaluate, session);
  nlohmann::json detach = nlohmann::json::object();
  detach["sessionId"] = session;
  (void)co_await call("Target.detachFromTarget", detach, "");
  if (!value) co_return std::move(value).error();
  co_return (*value)["result"].value("value", nlohmann::json());
}

}  // namespace marn::testing

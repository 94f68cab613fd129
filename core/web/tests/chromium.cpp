#include "core/web/tests/chromium.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "testing/eventually.hpp"

extern char** environ;

namespace marn::testing {

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using json = nlohmann::json;

struct Chromium::Ws {
  net::io_context io;
  websocket::stream<tcp::socket> ws{io};
};

std::string Chromium::executable() {
  for (const char* p : {"/usr/bin/chromium", "/usr/lib/chromium/chromium"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return "";
}

Chromium::Chromium(const std::vector<std::string>& extra_args) {
  const std::string exe = executable();
  if (exe.empty()) throw std::runtime_error("chromium is not installed");
  char tmpl[] = "/tmp/marn-chromium-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("can't make a profile folder");
  profile_ = tmpl;

  std::vector<std::string> args = {exe,
                                   "--headless",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--remote-debugging-port=0",
                                   "--user-data-dir=" + profile_};
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  for (const auto& a : extra_args) args.push_back(a);
  args.push_back("about:blank");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const std::string log = profile_ + ".log";
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err = ::posix_spawn(&pid_, exe.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) throw std::runtime_error("can't start chromium");

  // Chromium writes its port and the browser's path once it listens.
  std::string path;
  const bool listening = marn::testing::eventually([&] {
    std::ifstream f(profile_ + "/DevToolsActivePort");
    if (f >> port_ >> path && port_ > 0 && !path.empty()) return true;
    port_ = 0;
    return false;
  }, std::chrono::seconds(30));
  if (!listening) throw std::runtime_error("chromium wrote no DevTools port");

  ws_ = std::make_unique<Ws>();
  auto& sock = ws_->ws.next_layer();
  sock.connect(tcp::endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(port_)));
  timeval tv{30, 0};
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ws_->ws.read_message_max(256 * 1024 * 1024);
  ws_->ws.handshake("127.0.0.1:" + std::to_string(port_), path);
  ws_->ws.text(true);
}

Chromium::~Chromium() {
  if (ws_) {
    boost::system::error_code ignored;
    ws_->ws.next_layer().close(ignored);
  }
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ec;
  if (!profile_.empty()) {
    std::filesystem::remove_all(profile_, ec);
    std::filesystem::remove(profile_ + ".log", ec);
  }
}

std::string Chromium::read_text(std::chrono::seconds) {
  boost::beast::flat_buffer buffer;
  ws_->ws.read(buffer);
  std::string text = boost::beast::buffers_to_string(buffer.data());
  received_.push_back(text);
  return text;
}

json Chromium::call(const std::string& method, json params, const std::string& session) {
  const int id = next_id_++;
  json m = {{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!session.empty()) m["sessionId"] = session;
  ws_->ws.write(net::buffer(m.dump()));
  for (;;) {
    json got = json::parse(read_text(std::chrono::seconds(30)));
    if (got.contains("id") && got["id"] == id) return got;
  }
}

json Chromium::wait_for(const std::function<bool(const json&)>& match) {
  for (const auto& text : received_) {
    json m = json::parse(text);
    if (match(m)) return m;
  }
  for (;;) {
    json m = json::parse(read_text(std::chrono::seconds(30)));
    if (match(m)) return m;
  }
}

std::string Chromium::attach(const std::string& target_id) {
  json r = call("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}});
  if (!r.contains("result")) throw std::runtime_error("attach failed: " + r.dump());
  return r["result"]["sessionId"];
}

json Chromium::evaluate(const std::string& session, const std::string& expression) {
  json r = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}},
                session);
  if (!r.contains("result") || r["result"].contains("exceptionDetails")) {
    throw std::runtime_error("evaluate failed: " + r.dump());
  }
  return r["result"]["result"]["value"];
}

}  // namespace marn::testing

#include "core/web/tests/netns.hpp"

#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

extern char** environ;

namespace marn::testing {

namespace {

std::string joined(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

Result<int> spawn_and_wait(const std::vector<std::string>& argv, char* const* envp) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int err = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), envp);
  if (err != 0) return errno_error(fmt::format("starting {}", argv[0]), err);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errno_error(fmt::format("waiting for {}", argv[0]), errno);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// The namespace's own copy of a system file: a private file bind-mounted over it.
Result<void> bind_text_over(const std::string& text, const std::filesystem::path& target) {
  char tmpl[] = "/tmp/marn-netns-XXXXXX";
  const int fd = ::mkstemp(tmpl);
  if (fd < 0) return errno_error("creating a temporary file", errno);
  ::close(fd);
  {
    std::ofstream out(tmpl, std::ios::trunc);
    out << text;
    if (!out) return Error(fmt::format("writing {}", tmpl));
  }
  ::chmod(tmpl, 0644);
  if (::mount(tmpl, target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return errno_error(fmt::format("binding {} over {}", tmpl, target.string()), errno);
  }
  // The mount holds the file; its name can go.
  ::unlink(tmpl);
  return Ok{};
}

bool is_v6(std::string_view address) { return address.find(':') != std::string_view::npos; }

}  // namespace

bool in_netns() {
  const char* v = std::getenv(kNetnsMarker);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

Result<int> run_self_in_netns(const std::vector<std::string>& args) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n < 0) return errno_error("reading /proc/self/exe", errno);
  self[n] = '\0';

  std::vector<std::string> argv{"unshare", "--net", "--mount", "--propagation", "private", "--", self};
  argv.insert(argv.end(), args.begin(), args.end());

  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, kNetnsMarker, std::strlen(kNetnsMarker)) == 0) continue;
    env_text.emplace_back(*e);
  }
  env_text.push_back(std::string(kNetnsMarker) + "=1");
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  return spawn_and_wait(argv, envp.data());
}

Result<void> run_program(const std::vector<std::string>& argv) {
  auto status = spawn_and_wait(argv, environ);
  if (!status) return std::move(status).error();
  if (*status != 0) return Error(fmt::format("{} exited with {}", joined(argv), *status));
  return Ok{};
}

Result<void> setup_netns(const NetnsConfig& config) {
  if (!in_netns()) return Error("not inside the test's network namespace");
  if (auto up = run_program({"ip", "link", "set", "lo", "up"}); !up) return up;
  for (const auto& address : config.addresses) {
    const std::string with_prefix = address + (is_v6(address) ? "/128" : "/32");
    if (auto added = run_program({"ip", "addr", "add", with_prefix, "dev", "lo"}); !added) return added;
  }
  if (!config.hosts.empty()) {
    if (auto bound = bind_text_over(config.hosts, "/etc/hosts"); !bound) return bound;
  }
  if (!config.resolv_conf.empty()) {
    if (auto bound = bind_text_over(config.resolv_conf, "/etc/resolv.conf"); !bound) return bound;
  }
  return Ok{};
}

Result<void> add_unreachable_route(std::string_view address) {
  if (!in_netns()) return Error("not inside the test's network namespace");
  return run_program({"ip", "route", "add", "unreachable", std::string(address)});
}

Result<void> drop_packets_to(std::string_view address) {
  if (!in_netns()) return Error("not inside the test's network namespace");
  // One table for the namespace; adding it again is harmless.
  if (auto t = run_program({"nft", "add", "table", "inet", "marn_test"}); !t) return t;
  if (auto c = run_program({"nft", "add", "chain", "inet", "marn_test", "out",
                            "{ type filter hook output priority 0 ; }"});
      !c) {
    return c;
  }
  const std::string family = is_v6(address) ? "ip6" : "ip";
  return run_program({"nft", "add", "rule", "inet", "marn_test", "out", family, "daddr", std::string(address), "drop"});
}

}  // namespace marn::testing

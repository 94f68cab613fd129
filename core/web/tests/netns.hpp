#pragma once

// Test support: a network namespace of the test's own, so that a destination the host policy
// counts as public (192.88.99.1 and its neighbours) can live on this machine without anything
// leaving it.
//
// The program runs itself again under `unshare --net --mount` (root is needed); the copy inside
// brings lo up, puts the public test addresses on lo (this kernel has no dummy interfaces),
// and may bind-mount its own hosts file or resolver configuration over the system's, make an
// address unreachable, or drop the packets to one. Everything it changes lives and dies with
// the namespace.
//
//   if (!in_netns()) return run_self_in_netns({"--gtest_filter=Proxy.Case"}).value_or(1);
//   NetnsConfig config;
//   config.addresses = {"192.88.99.1"};
//   config.hosts = "192.88.99.1 public.test\n192.168.1.5 private.test\n";
//   auto ready = setup_netns(config);

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"

namespace marn::testing {

// The environment variable that marks the copy running inside the namespace.
inline constexpr char kNetnsMarker[] = "MARN_IN_NETNS";

// True in the copy of the program that runs inside its namespace.
bool in_netns();

// Runs this program again with `args` inside a new network and mount namespace, with the
// marker set, and waits for it; its exit status (128 + signal when a signal ended it).
Result<int> run_self_in_netns(const std::vector<std::string>& args);

struct NetnsConfig {
  // Put on lo as /32 (or /128) addresses besides 127.0.0.1.
  std::vector<std::string> addresses{"192.88.99.1"};
  // When not empty: the text of the hosts file the namespace's programs read.
  std::string hosts;
  // When not empty: the text of the resolver configuration they read.
  std::string resolv_conf;
};

// Inside the namespace: lo up, the addresses, the files. Fails outside it, so a test never
// changes the machine's own network.
Result<void> setup_netns(const NetnsConfig& config);

// Connects to `address` fail at once with "no route to host".
Result<void> add_unreachable_route(std::string_view address);
// Every packet this namespace sends to `address` is dropped, so connects to it time out.
Result<void> drop_packets_to(std::string_view address);

// Runs a program (looked up on PATH) and waits for it; an error unless it exits with 0.
Result<void> run_program(const std::vector<std::string>& argv);

}  // namespace marn::testing

#pragma once

// The test kit's devbox-linked fixture (app level: it builds a Core, so only tests that may reach
// core/app use it). What the zoza's end-to-end tests share: a devbox for the whole test program, a core in a
// temporary folder with a runtime, a connection run on that runtime, and small stream services
// (echo, sink, hold) that keep to the stream conventions.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/base/async/async.hpp"
#include "core/base/durations.hpp"
#include "core/app/core.hpp"
#include "core/web/fake_browser_manager.hpp"
#include "core/app/fake_credential_store.hpp"
#include "testing/eventually.hpp"
#include "testing/temp_dir.hpp"
#include "core/tunnel/connection.hpp"
#include "core/tunnel/stream_task.hpp"
#include "tools/devbox/devbox_process.hpp"

namespace marn::testing {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr char kCredential[] = "cred-e2e-1";
constexpr char kDeviceId[] = "dev-e2e-1";

// One devbox for the test program, started on first use; every test resets its script.
DevboxProcess& devbox();
// POSTs to the devbox's box API and fails the test on an error answer.
json box(std::string_view name, const json& body = json::object());
// The same, giving the error text of a refused call (empty when it succeeded).
std::string box_error(std::string_view name, const json& body);
// How many connections the devbox has seen so far.
int connection_count();

// Records the tasks of every stream a test service was handed, by id.
class StreamProbe {
 public:
  void add(const StreamTask& task);
  std::optional<StreamTask> get(std::uint32_t id) const;
  // Waits (polling) until a task for `id` arrived.
  std::optional<StreamTask> wait_for(std::uint32_t id, std::chrono::milliseconds limit = 10s) const;
  int count() const;

 private:
  mutable std::mutex mu_;
  std::map<std::uint32_t, StreamTask> tasks_;
};

// Services for tests, each keeping to the conventions of a stream task.
ServeStream serve_echo(std::shared_ptr<StreamProbe> probe = nullptr);
// Sends OPEN_OK and then nothing; never consumes what arrives. Ends on stop.
ServeStream serve_hold(std::shared_ptr<StreamProbe> probe = nullptr);
// Sends OPEN_OK, takes everything in (crediting it back) and answers END with END.
ServeStream serve_sink(std::shared_ptr<StreamProbe> probe = nullptr);

// A core in a temporary folder, with a runtime for its tasks; the core keeps `limits`.
class ZozaHarness {
 public:
  explicit ZozaHarness(ServeStream serve = serve_echo(), const Durations& limits = {});
  ~ZozaHarness();

  Core& core() { return *core_; }
  const std::shared_ptr<Core>& core_ptr() { return core_; }
  Services& services() { return *core_->services; }
  const std::shared_ptr<Services>& services_ptr() { return core_->services; }
  FakeCredentialStore& credentials() { return *credentials_; }
  FakeBrowserManager& browser() { return *browser_; }
  Runtime& runtime() { return *rt_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  ZozaConfig config(std::string endpoint = devbox().ws_endpoint()) const;
  ZozaEnv env() const;

  // Stores a pairing for the devbox and the credential, as pairing would.
  void pair(std::string endpoint = devbox().ws_endpoint());

  // The activity log's lines, parsed.
  std::vector<json> activity() const;

 private:
  TempDir dir_;
  std::unique_ptr<Runtime> rt_;
  std::shared_ptr<FakeCredentialStore> credentials_;
  std::shared_ptr<FakeBrowserManager> browser_;
  std::shared_ptr<Core> core_;
  ServeStream serve_;
};

// One run_connection on the harness's runtime.
class RunningConnection {
 public:
  RunningConnection(ZozaHarness& h, ZozaConfig config);
  void command(ZozaCommand c) { command_.set(c); }
  // The outcome, or none when it didn't come within `limit`.
  std::optional<ConnectionOutcome> outcome(std::chrono::milliseconds limit = 10s);
  // The devbox's number of this connection (its handshake arrived).
  int conn() const { return conn_; }

 private:
  Watch<ZozaCommand> command_{ZozaCommand::run};
  OneShot<ConnectionOutcome>::Receiver rx_;
  std::optional<ConnectionOutcome> got_;
  int conn_ = 0;
};

// Waits until the devbox saw hello on connection `conn` and gives its record.
json wait_hello(int conn);

// Switches commands on with `folder` as the one allowed folder.
void allow_commands_in(Services& services, const std::string& folder, AskMode ask = AllowedFolder{}.ask);

// A computer linked to the devbox: a harness and one connection whose hello arrived. Tests
// drive its streams through the box API; on destruction it stops the connection and expects
// an outcome.
struct LinkedComputer {
  // `prepare` runs on the harness before the connection starts (settings, oversight); the core
  // keeps `limits`.
  explicit LinkedComputer(ServeStream serve, const std::function<void(ZozaHarness&)>& prepare = {},
                          const Durations& limits = {});
  ~LinkedComputer();

  // A box API call about this connection.
  json call(std::string_view name, json body);
  // Opens a `service` stream, expects it open and sends `request` on it; gives the stream id.
  int open_with(std::string_view service, const json& request);
  // Takes `count` messages the box received on stream `id`, expecting exactly that many.
  json messages(int id, int count);
  // Waits for the stream's END and expects it clean; gives the stream's record.
  json expect_clean_end(int id);

  ZozaHarness h;
  std::optional<RunningConnection> c;
};

}  // namespace marn::testing

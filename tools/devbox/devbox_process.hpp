#pragma once

// Test support: the devbox (a local box and control plane in Python) as a child process of a
// test, its JSON test-control API, and a throw-away certificate authority for its TLS ports.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/error.hpp"

namespace marn {

struct DevboxOptions {
  // A certificate and its key (PEM) give the devbox a second port for HTTPS and wss.
  std::filesystem::path tls_cert;
  std::filesystem::path tls_key;
  // A folder for what should outlive a restart (the paired computers); empty keeps nothing.
  std::filesystem::path state_dir;
  // The box's display name in its welcome; empty leaves the devbox's own ("devbox").
  std::string box_name;
  // How long the devbox may take to start listening.
  std::chrono::milliseconds start_limit{std::chrono::seconds(20)};
};

// One running devbox, owned by the test that started it. Destroying it stops the child (SIGTERM,
// then SIGKILL after a limit). The child also exits when this process dies, since it watches a
// pipe whose only writer is here. call() may be used from any thread.
class DevboxProcess {
 public:
  [[nodiscard]] static Result<std::unique_ptr<DevboxProcess>> start(
      const DevboxOptions& options = {});
  ~DevboxProcess();
  DevboxProcess(const DevboxProcess&) = delete;
  DevboxProcess& operator=(const DevboxProcess&) = delete;

  std::uint16_t http_port() const { return http_port_; }
  std::optional<std::uint16_t> https_port() const { return https_port_; }
  std::string http_url() const;   // "http://127.0.0.1:{port}"
  std::string https_url() const;  // "https://127.0.0.1:{port}", empty without TLS
  std::string ws_endpoint() const;   // "ws://127.0.0.1:{port}/zoza"
  std::string wss_endpoint() const;  // "wss://127.0.0.1:{port}/zoza", empty without TLS
  pid_t pid() const { return pid_; }

  // POST {path} with a JSON body on the HTTP port; the answer's JSON, or an error naming the
  // path and the devbox's "error" text for an answer outside 2xx. The request may take as long
  // as the body's "timeout" (seconds) plus some slack.
  [[nodiscard]] Result<nlohmann::json> call(
      std::string_view path, const nlohmann::json& body = nlohmann::json::object()) const;

  // Asks the devbox to end, waits up to the limit, then kills it. Safe to call twice.
  [[nodiscard]] Result<void> stop(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  DevboxProcess() = default;

  pid_t pid_ = -1;
  int keepalive_fd_ = -1;  // write end of the child's stdin
  std::uint16_t http_port_ = 0;
  std::optional<std::uint16_t> https_port_;
};

// POST {base_url}{path} with a JSON body; the JSON answer, or an error for any answer outside 2xx.
[[nodiscard]] Result<nlohmann::json> devbox_post(const std::string& base_url, std::string_view path,
                                                 const nlohmann::json& body);

// A certificate authority made with the openssl command for one test run, and two server
// certificates it signed: one for 127.0.0.1 and localhost, one for a name no test connects to.
struct TestCa {
  std::filesystem::path ca_cert;
  std::filesystem::path ca_key;
  std::filesystem::path server_cert;  // subjectAltName IP:127.0.0.1, DNS:localhost
  std::filesystem::path server_key;
  std::filesystem::path wrong_host_cert;  // subjectAltName DNS:wrong-host.invalid
  std::filesystem::path wrong_host_key;
};

[[nodiscard]] Result<TestCa> make_test_ca(const std::filesystem::path& dir);

// Options for a devbox serving HTTPS and wss with the CA's certificate for 127.0.0.1 (or, with
// wrong_host, the one for another name). Saves spelling out every field: a designated
// initializer that leaves some out is an error under this build's warnings.
DevboxOptions tls_options(const TestCa& ca, bool wrong_host = false);

// The bytes the devbox generates: byte i of a stream's run is i mod 251.
std::vector<std::uint8_t> devbox_pattern(std::uint64_t offset, std::size_t length);
// Lower-case hex SHA-256 of the first length bytes of the pattern.
std::string devbox_pattern_sha256(std::uint64_t length);
// Lower-case hex SHA-256 of any bytes, to compare with the devbox's "sha256".
std::string sha256_hex(const void* data, std::size_t size);

}  // namespace marn

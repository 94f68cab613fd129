#include "tools/devbox/devbox_process.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace marn {
namespace {

using namespace std::chrono_literals;

std::filesystem::path source_dir() {
  if (const char* dir = std::getenv("MARN_SOURCE_DIR"); dir != nullptr && *dir != '\0') {
    return dir;
  }
  return MARN_DEVBOX_SOURCE_DIR;
}

// Debian's python3 carries the aiohttp the devbox needs; a python3 earlier on PATH (a version
// manager's, say) may not.
std::string python_program() {
  if (const char* python = std::getenv("MARN_PYTHON"); python != nullptr && *python != '\0') {
    return python;
  }
  if (::access("/usr/bin/python3", X_OK) == 0) return "/usr/bin/python3";
  return "python3";
}

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() { return std::exchange(fd, -1); }
};

// Spawns argv with the given descriptors as its stdin and stdout (-1 leaves ours) and with
// default signal handling, whatever this test process has blocked or ignored.
Result<pid_t> spawn(const std::vector<std::string>& args, int in_fd, int out_fd, int err_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGTERM, SIGINT, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int err = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return errno_error(fmt::format("starting {}", args[0]), err);
  return pid;
}

// Waits for the child up to the limit; its wait status, or none while it still runs.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) return 0;  // not our child any more: nothing to wait for
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return fmt::format("signal {}", WTERMSIG(status));
  return fmt::format("wait status {}", status);
}

// Reads one line from fd within the deadline; the line without its newline, or an error.
Result<std::string> read_line(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return Error("the devbox did not start listening in time");
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return errno_error("waiting for the devbox", errno);
    }
    if (ready == 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno_error("reading the devbox's ports", errno);
    }
    if (n == 0) return Error("the devbox ended before it listened");
    line.append(buf, static_cast<std::size_t>(n));
    if (auto nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
  }
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

Result<std::unique_ptr<DevboxProcess>> DevboxProcess::start(const DevboxOptions& options) {
  std::vector<std::string> args{python_program(),
                                (source_dir() / "tools" / "devbox" / "devbox.py").string(),
                                "--host", "127.0.0.1", "--port", "0", "--watch-stdin"};
  if (!options.tls_cert.empty()) {
    args.insert(args.end(), {"--tls-cert", options.tls_cert.string(), "--tls-key",
                             options.tls_key.string()});
  }
  if (!options.state_dir.empty()) args.insert(args.end(), {"--state-dir", options.state_dir.string()});
  if (!options.box_name.empty()) args.insert(args.end(), {"--box-name", options.box_name});

  int in_pipe[2], out_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return errno_error("making the devbox's pipe", errno);
  Fd in_read(in_pipe[0]), in_write(in_pipe[1]);
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return errno_error("making the devbox's pipe", errno);
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);

  auto pid = spawn(args, in_read.fd, out_write.fd, -1);
  if (!pid) return Error("starting the devbox", std::move(pid).error());
  in_read.reset();
  out_write.reset();

  std::unique_ptr<DevboxProcess> devbox(new DevboxProcess());
  devbox->pid_ = *pid;
  devbox->keepalive_fd_ = in_write.release();

  auto line = read_line(out_read.fd, std::chrono::steady_clock::now() + options.start_limit);
  if (!line) {
    (void)devbox->stop(1s);
    return Error("starting the devbox", std::move(line).error());
  }
  auto ports = nlohmann::json::parse(*line, nullptr, false);
  if (!ports.is_object() || !ports.contains("http") || !ports["http"].is_number_unsigned()) {
    (void)devbox->stop(1s);
    return Error(fmt::format("starting the devbox: it printed {} instead of its ports", *line));
  }
  devbox->http_port_ = ports["http"].get<std::uint16_t>();
  if (ports.contains("https")) devbox->https_port_ = ports["https"].get<std::uint16_t>();
  return devbox;
}

DevboxProcess::~DevboxProcess() { (void)stop(); }

Result<void> DevboxProcess::stop(std::chrono::milliseconds limit) {
  if (keepalive_fd_ >= 0) {
    ::close(keepalive_fd_);
    keepalive_fd_ = -1;
  }
  if (pid_ < 0) return Ok{};
  pid_t pid = std::exchange(pid_, -1);
  ::kill(pid, SIGTERM);
  if (auto status = wait_for_exit(pid, limit)) {
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return Ok{};
    if (WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) return Ok{};
    return Error(fmt::format("the devbox ended with {}", describe_status(*status)));
  }
  ::kill(pid, SIGKILL);
  (void)wait_for_exit(pid, 10s);
  return Error(fmt::format("the devbox did not stop within {} ms and was killed", limit.count()));
}

std::string DevboxProcess::http_url() const {
  return fmt::format("http://127.0.0.1:{}", http_port_);
}
std::string DevboxProcess::https_url() const {
  return https_port_ ? fmt::format("https://127.0.0.1:{}", *https_port_) : std::string();
}
std::string DevboxProcess::ws_endpoint() const {
  return fmt::format("ws://127.0.0.1:{}/zoza", http_port_);
}
std::string DevboxProcess::wss_endpoint() const {
  return https_port_ ? fmt::format("wss://127.0.0.1:{}/zoza", *https_port_) : std::string();
}

Result<nlohmann::json> DevboxProcess::call(std::string_view path, const nlohmann::json& body) const {
  return devbox_post(http_url(), path, body);
}

Result<nlohmann::json> devbox_post(const std::string& base_url, std::string_view path,
                                   const nlohmann::json& body) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Error(fmt::format("devbox {}: libcurl could not start", path));
  std::string url = base_url + std::string(path);
  std::string request = body.dump();
  std::string answer;
  // The devbox's long waits end by their "timeout"; leave room for its answer after that.
  long limit_ms = 75'000;
  if (body.is_object() && body.contains("timeout") && body["timeout"].is_number()) {
    limit_ms = static_cast<long>(body["timeout"].get<double>() * 1000) + 15'000;
  }
  curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers,
                                                                          curl_slist_free_all);
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, request.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.size()));
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, limit_ms);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
  CURLcode code = curl_easy_perform(curl.get());
  if (code != CURLE_OK) {
    return Error(fmt::format("devbox {}: {}", path, curl_easy_strerror(code)));
  }
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  auto json = nlohmann::json::parse(answer, nullptr, false);
  if (status < 200 || status > 299) {
    std::string text = json.is_object() && json.contains("error") && json["error"].is_string()
                           ? json["error"].get<std::string>()
                           : fmt::format("HTTP {}", status);
    return Error(fmt::format("devbox {}: {}", path, text));
  }
  if (json.is_discarded()) return Error(fmt::format("devbox {}: the answer is not JSON", path));
  return json;
}

namespace {

Result<void> run_openssl(const std::vector<std::string>& args, const std::filesystem::path& log) {
  Fd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (out.fd < 0) return errno_error(fmt::format("opening {}", log.string()), errno);
  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto pid = spawn(argv, null_in.fd, out.fd, out.fd);
  if (!pid) return std::move(pid).error();
  auto status = wait_for_exit(*pid, 60s);
  if (!status) {
    ::kill(*pid, SIGKILL);
    (void)wait_for_exit(*pid, 10s);
    return Error(fmt::format("openssl {} did not finish", args.front()));
  }
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return Error(fmt::format("openssl {} failed with {} (see {})", args.front(),
                             describe_status(*status), log.string()));
  }
  return Ok{};
}

Result<void> write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return Error(fmt::format("writing {}", path.string()));
  return Ok{};
}

Result<void> make_server_cert(const std::filesystem::path& dir, const std::string& name,
                              const std::string& common_name, const std::string& alt_names,
                              const std::string& serial, const std::filesystem::path& log) {
  auto key = dir / (name + ".key");
  auto csr = dir / (name + ".csr");
  auto ext = dir / (name + ".ext");
  auto cert = dir / (name + ".pem");
  if (auto r = run_openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                            "-nodes", "-keyout", key.string(), "-out", csr.string(), "-subj",
                            "/CN=" + common_name},
                           log);
      !r) {
    return r;
  }
  if (auto r = write_text(ext, "basicConstraints=CA:FALSE\n"
                               "keyUsage=critical,digitalSignature,keyEncipherment\n"
                               "extendedKeyUsage=serverAuth\n"
                               "subjectAltName=" + alt_names + "\n");
      !r) {
    return r;
  }
  return run_openssl({"x509", "-req", "-in", csr.string(), "-CA", (dir / "ca.pem").string(),
                      "-CAkey", (dir / "ca.key").string(), "-set_serial", serial, "-days", "30",
                      "-out", cert.string(), "-extfile", ext.string()},
                     log);
}

}  // namespace

Result<TestCa> make_test_ca(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error(fmt::format("making {}", dir.string()), code_error(ec));
  auto log = dir / "openssl.log";
  auto fail = [&](Error e) { return Error("making the test certificates", std::move(e)); };
  if (auto r = run_openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt",
                            "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                            (dir / "ca.key").string(), "-out", (dir / "ca.pem").string(), "-days",
                            "30", "-subj", "/CN=Vantrel Marn devbox test CA", "-addext",
                            "basicConstraints=critical,CA:TRUE", "-addext",
                            "keyUsage=critical,keyCertSign,cRLSign"},
                           log);
      !r) {
    return fail(std::move(r).error());
  }
  if (auto r = make_server_cert(dir, "server", "127.0.0.1", "IP:127.0.0.1,DNS:localhost", "2", log);
      !r) {
    return fail(std::move(r).error());
  }
  if (auto r = make_server_cert(dir, "wrong-host", "wrong-host.invalid", "DNS:wrong-host.invalid",
                                "3", log);
      !r) {
    return fail(std::move(r).error());
  }
  return TestCa{dir / "ca.pem",         dir / "ca.key",         dir / "server.pem",
                dir / "server.key",     dir / "wrong-host.pem", dir / "wrong-host.key"};
}

DevboxOptions tls_options(const TestCa& ca, bool wrong_host) {
  DevboxOptions options;
  options.tls_cert = wrong_host ? ca.wrong_host_cert : ca.server_cert;
  options.tls_key = wrong_host ? ca.wrong_host_key : ca.server_key;
  return options;
}

std::vector<std::uint8_t> devbox_pattern(std::uint64_t offset, std::size_t length) {
  std::vector<std::uint8_t> out(length);
  auto value = static_cast<unsigned>(offset % 251);
  for (auto& byte : out) {
    byte = static_cast<std::uint8_t>(value);
    if (++value == 251) value = 0;
  }
  return out;
}

std::string devbox_pattern_sha256(std::uint64_t length) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  // 251 * 4096 bytes: a whole number of periods, so every block starts the pattern afresh.
  auto block = devbox_pattern(0, 251 * 4096);
  for (std::uint64_t done = 0; done < length;) {
    auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), length - done));
    EVP_DigestUpdate(ctx.get(), block.data(), n);
    done += n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &size);
  std::string hex;
  for (unsigned i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string sha256_hex(const void* data, std::size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace marn

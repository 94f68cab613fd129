// Verifying a 64 MiB package signed "ED" (over its BLAKE2b-512 hash) with our check, beside
// minisign -Vm on the same file and key, in the same run.

#include <sodium.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "shell/updater.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("update-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string pub = (dir / "k.pub").string(), key = (dir / "k.key").string(), file = (dir / "package").string();
  if (run("minisign -G -W -f -p " + pub + " -s " + key) != 0) {
    std::fprintf(stderr, "update_bench: minisign can't make a key\n");
    return 1;
  }
  std::vector<std::uint8_t> package(64u << 20);
  std::mt19937_64 random(42);
  for (std::size_t i = 0; i + 8 <= package.size(); i += 8) {
    const auto v = random();
    std::memcpy(package.data() + i, &v, 8);
  }
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(package.data()), package.size());
  if (run("minisign -S -s " + key + " -m " + file + " -t 'timestamp:1\tversion:9.9.9' </dev/null") != 0) {
    std::fprintf(stderr, "update_bench: minisign can't sign\n");
    return 1;
  }
  const std::string key_text = base64(read_all(pub));
  const std::string signature = base64(read_all(file + ".minisig"));

  constexpr int kRounds = 5;
  double ours = 1e9, theirs = 1e9;
  for (int round = 0; round < kRounds; ++round) {
    auto t0 = Clock::now();
    auto verified = marn::verify_release(key_text, package, signature, "9.9.9");
    auto t1 = Clock::now();
    if (!verified) {
      std::fprintf(stderr, "update_bench: %s\n", verified.error().full().c_str());
      return 1;
    }
    if (run("minisign -Vm " + file + " -p " + pub + " -q") != 0) {
      std::fprintf(stderr, "update_bench: minisign -Vm refused the package\n");
      return 1;
    }
    auto t2 = Clock::now();
    ours = std::min(ours, std::chrono::duration<double, std::milli>(t1 - t0).count());
    theirs = std::min(theirs, std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  std::printf("update_bench: 64 MiB \"ED\" package, best of %d\n", kRounds);
  std::printf("  verify_release   %8.1f ms\n", ours);
  std::printf("  minisign -Vm     %8.1f ms (a process of its own, reading the file)\n", theirs);
  std::printf("  ratio            %8.2f (ours / minisign; at most 1 is the goal)\n", ours / theirs);
  fs::remove_all(dir);
  return 0;
}

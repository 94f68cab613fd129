// Runs one credential-store call against whatever Secret Service the session bus offers and
// prints its outcome on one line, so that a test can drive the real store inside a private
// D-Bus session: "none", "value {text}", "done" or "error {full error}".
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/linux/secret_store.hpp"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: secret_store_probe SERVICE load|store VALUE|erase\n");
    return 2;
  }
  marn::SecretServiceStore store(argv[1]);
  const std::string op = argv[2];
  if (op == "load") {
    auto got = store.load();
    if (!got) return std::printf("error %s\n", got.error().full().c_str()), 1;
    if (!*got) return std::printf("none\n"), 0;
    return std::printf("value %s\n", (*got)->c_str()), 0;
  }
  if (op == "store" && argc == 4) {
    auto done = store.store(argv[3]);
    if (!done) return std::printf("error %s\n", done.error().full().c_str()), 1;
    return std::printf("done\n"), 0;
  }
  if (op == "erase") {
    auto done = store.erase();
    if (!done) return std::printf("error %s\n", done.error().full().c_str()), 1;
    return std::printf("done\n"), 0;
  }
  std::fprintf(stderr, "unknown operation %s\n", op.c_str());
  return 2;
}

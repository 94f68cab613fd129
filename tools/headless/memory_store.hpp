#pragma once

// A credential store in memory for marn-headless.

#include <mutex>
#include <optional>
#include <string>

#include "core/app/credential_store.hpp"

namespace marn {

// Keeps the zoza credential in this process only, for a computer without a Secret Service: the
// credential is never written anywhere, so the next run pairs again.
class MemoryCredentialStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> load() override {
    std::lock_guard lock(mu_);
    return value_;
  }
  Result<void> store(std::string_view credential) override {
    std::lock_guard lock(mu_);
    value_ = std::string(credential);
    return Ok{};
  }
  Result<void> erase() override {
    std::lock_guard lock(mu_);
    value_.reset();
    return Ok{};
  }

 private:
  std::mutex mu_;
  std::optional<std::string> value_;
};

}  // namespace marn

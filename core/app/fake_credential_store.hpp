#pragma once

// A credential store in memory for tests of core/app and above.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app/credential_store.hpp"

namespace marn {

// A CredentialStore in memory for tests: records each call by name ("load", "store", "erase")
// and fails every call with `fail_with` while it is set.
class FakeCredentialStore final : public CredentialStore {
 public:
  explicit FakeCredentialStore(std::optional<std::string> initial = std::nullopt)
      : value_(std::move(initial)) {}

  Result<std::optional<std::string>> load() override {
    std::lock_guard lock(mu_);
    calls_.push_back("load");
    if (fail_with_) return Error(*fail_with_);
    return value_;
  }
  Result<void> store(std::string_view credential) override {
    std::lock_guard lock(mu_);
    calls_.push_back("store");
    if (fail_with_) return Error(*fail_with_);
    value_ = std::string(credential);
    return Ok{};
  }
  Result<void> erase() override {
    std::lock_guard lock(mu_);
    calls_.push_back("erase");
    if (fail_with_) return Error(*fail_with_);
    value_.reset();
    return Ok{};
  }

  void fail_with(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    fail_with_ = std::move(text);
  }
  std::optional<std::string> value() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> value_;
  std::optional<std::string> fail_with_;
  std::vector<std::string> calls_;
};

}  // namespace marn

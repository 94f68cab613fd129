#pragma once

// The credential store interface the shell fills (platform/linux/secret_store.hpp in the app).

#include <optional>
#include <string>
#include <string_view>

#include "core/base/error.hpp"

namespace marn {

// Where the zoza credential lives. The shell supplies the implementation at start-up and the core
// keeps it for the life of the process. Called from the blocking pool and from UI commands; each
// call may block while the store answers, and takes no lock of the app's.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The stored credential, or none when no entry exists.
  virtual Result<std::optional<std::string>> load() = 0;
  // Creates the entry or replaces its secret.
  virtual Result<void> store(std::string_view credential) = 0;
  // Removes the entry; a missing entry counts as done.
  virtual Result<void> erase() = 0;
};

}  // namespace marn

#pragma once

// The credential store on the Secret Service (libsecret). Platform/linux; the shell hands it to open_core.

#include <optional>
#include <string>
#include <string_view>

#include "core/app/credential_store.hpp"

namespace marn {

// The zoza credential on the desktop's Secret Service (gnome-keyring, KWallet and the like):
// one item whose attributes are service = the app identifier and account = "zoza-credential".
// Every call connects and looks the item up anew; it blocks while the service answers, so it runs
// on the blocking pool or a UI command. When no Secret Service answers, each call fails: the
// credential is never kept anywhere else, so nothing is written in the clear.
class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::string service);

  Result<std::optional<std::string>> load() override;
  Result<void> store(std::string_view credential) override;
  Result<void> erase() override;

 private:
  std::string service_;
};

}  // namespace marn

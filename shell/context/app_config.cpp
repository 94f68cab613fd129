#include "shell/context/app_config.hpp"

namespace marn {
namespace {

WindowSettings main_window() {
  WindowSettings w;
  w.title = std::string(kProductName);
  w.width = 400;
  w.height = 680;
  w.min_height = 480;
  w.center = true;
  return w;
}

}  // namespace

AppConfig build_app_config() {
  AppConfig c;
  c.product_name = std::string(kProductName);
  c.version = std::string(build_settings::kVersion);
  c.identifier = std::string(kAppIdentifier);
  c.app.windows.push_back(main_window());
  c.app.security.csp = std::string(kContentSecurityPolicy);
  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.bundle.minimum_macos_version = "10.13";
  c.plugins.emplace("updater", nlohmann::json{
                                   {"pubkey", kUpdaterPublicKey},
                                   {"requireSignedVersion", true},
                                   {"windows", {{"installMode", "passive"}}},
                               });
  return c;
}

}  // namespace marn

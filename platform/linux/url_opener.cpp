#include "platform/linux/url_opener.hpp"

#include <string>

#include <gio/gio.h>

namespace marn {

Result<void> open_in_default_browser(std::string_view url) {
  const std::string uri(url);
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return Ok{};
  std::string why = error != nullptr ? error->message : "no program opens it";
  if (error != nullptr) g_error_free(error);
  return Error("couldn't open " + uri, Error(std::move(why)));
}

}  // namespace marn

#pragma once

// Opens a web address in the person's default browser, through the desktop's URI handler (GIO).

#include <string_view>

#include "core/base/error.hpp"

namespace marn {

// Hands `url` to the desktop's default handler for its scheme; an error says why it couldn't.
Result<void> open_in_default_browser(std::string_view url);

}  // namespace marn

#include "core/base/error.hpp"

#include <cstring>

namespace marn {

std::string Error::full() const {
  std::string out = text;
  for (const Error* e = cause.get(); e != nullptr; e = e->cause.get()) {
    if (e->text.empty()) continue;
    out += out.empty() ? "" : ": ";
    out += e->text;
  }
  return out;
}

Error errno_error(int err) {
  // The system's message in lower case, as the rest of our texts read.
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || text[1] < 'A' || text[1] > 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return Error(std::move(text));
}

Error code_error(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return errno_error(ec.value());
  }
  return Error(ec.message());
}

Error errno_error(std::string what, int err) { return Error(std::move(what), errno_error(err)); }

}  // namespace marn

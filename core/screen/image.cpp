#include "core/screen/image.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace marn {

std::size_t default_bands() {
  const unsigned n = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(n == 0 ? 1 : n, 1, 8);
}

void in_bands(std::size_t count, std::size_t min_band, const std::function<void(std::size_t, std::size_t)>& fn,
              std::size_t bands) {
  if (bands == 0) bands = default_bands();
  min_band = std::max<std::size_t>(min_band, 1);
  bands = std::clamp<std::size_t>(count / min_band, 1, bands);
  if (bands == 1) {
    fn(0, count);
    return;
  }
  std::vector<std::exception_ptr> errors(bands);
  std::vector<std::thread> threads;
  threads.reserve(bands - 1);
  auto run = [&](std::size_t b) {
    try {
      fn(count * b / bands, count * (b + 1) / bands);
    } catch (...) {
      errors[b] = std::current_exception();
    }
  };
  for (std::size_t b = 1; b < bands; ++b) {
    try {
      threads.emplace_back(run, b);
    } catch (const std::system_error&) {
      run(b);  // no thread to spare: this band runs here
    }
  }
  run(0);
  for (auto& t : threads) t.join();
  for (auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

}  // namespace marn

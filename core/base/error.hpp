#pragma once

// Error (one sentence with its cause) and Result, the failure values every module returns.

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace marn {

// A failure as one plain English sentence (subject first, lower case, no final stop) with the
// lower failure it came from. The caller decides whether to show the whole chain.
struct [[nodiscard]] Error {
  std::string text;
  std::shared_ptr<const Error> cause;

  Error() = default;
  explicit Error(std::string t) : text(std::move(t)) {}
  Error(std::string t, Error lower)
      : text(std::move(t)), cause(std::make_shared<const Error>(std::move(lower))) {}

  // "reading /x/zoza.json: no such file or directory"
  std::string full() const;
};

// An errno or error_code turned into an Error whose text is the system's message.
Error errno_error(int err);
Error code_error(const std::error_code& ec);
// "{what}" with the system's message as its cause.
Error errno_error(std::string what, int err);

struct Ok {};

// A value or an Error. Used across module boundaries instead of exceptions.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Ok) {}  // NOLINT
  Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return error_; }
  Error&& error() && { return std::move(error_); }

 private:
  Error error_;
  bool failed_ = false;
};

}  // namespace marn

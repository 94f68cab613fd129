#pragma once

// What a wait of the toolkit ends with: a value, or the reason there is none.
//
//   auto got = co_await next_of(queue, stop, deadline(30s));
//   if (got.stopped()) co_return;
//   if (got.timed_out()) co_return fail("no request within 30 seconds");
//   if (got.closed()) co_return;          // the sender side ended
//   use(*got);

#include <optional>
#include <utility>

#include "core/base/error.hpp"  // Ok: the value of a wait that yields nothing but "it happened"

namespace marn {

enum class NextKind { value, closed, stopped, timed_out };

template <class V>
class [[nodiscard]] Next {
 public:
  static Next with(V v) {
    Next n(NextKind::value);
    n.value_.emplace(std::move(v));
    return n;
  }
  static Next make(NextKind kind) { return Next(kind); }

  NextKind kind() const { return kind_; }
  bool has_value() const { return kind_ == NextKind::value; }
  bool closed() const { return kind_ == NextKind::closed; }
  bool stopped() const { return kind_ == NextKind::stopped; }
  bool timed_out() const { return kind_ == NextKind::timed_out; }
  explicit operator bool() const { return has_value(); }

  V& value() & { return *value_; }
  const V& value() const& { return *value_; }
  V&& value() && { return std::move(*value_); }
  V& operator*() & { return *value_; }
  const V& operator*() const& { return *value_; }
  V&& operator*() && { return std::move(*value_); }
  V* operator->() { return &*value_; }
  const V* operator->() const { return &*value_; }

 private:
  explicit Next(NextKind kind) : kind_(kind) {}
  NextKind kind_;
  std::optional<V> value_;
};

}  // namespace marn

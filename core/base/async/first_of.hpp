#pragma once

// Waiting on the first of several sources (queues, notifications, flags, watch receivers), with
// a stop signal and/or a deadline. Sources are looked at in the order given: when several are
// ready, the first one wins and the others keep what they hold. A stop wins over every source.
//
//   auto got = co_await first_of(make_limits(stop, deadline(kSilenceLimit)), inbox, settings_changed);
//   if (got.stopped()) co_return;
//   if (got.timed_out()) co_return fail("no answer from the box (asleep or offline?)");
//   switch (got.index()) {
//     case 0: if (got.closed()) co_return; handle(got.value<0>()); break;   // from inbox
//     case 1: send_status(); break;                                          // settings_changed
//   }
//
// A watch receiver is borrowed (await at once); queues, notifications and flags are handles.

#include <cstddef>
#include <optional>
#include <tuple>
#include <utility>

#include "core/base/async/flag.hpp"
#include "core/base/async/notify.hpp"
#include "core/base/async/queue.hpp"
#include "core/base/async/watch.hpp"

namespace marn {

namespace detail {

struct PickAccess {
  template <class T>
  static QueueState<T>& state(const Queue<T>& q) {
    return *q.q_;
  }
  static NotifyState& state(const Notify& n) { return *n.state_; }
};

template <class S>
struct Pick;

template <class T>
struct Pick<Queue<T>> {
  using value_type = T;
  Queue<T> q;
  WaitSource* source() { return &PickAccess::state(q).recv_side; }
  std::optional<Next<T>> try_take() { return PickAccess::state(q).try_recv(); }
};

template <>
struct Pick<Notify> {
  using value_type = Ok;
  Notify n;
  WaitSource* source() { return &PickAccess::state(n); }
  std::optional<Next<Ok>> try_take() { return PickAccess::state(n).try_take(); }
};

template <>
struct Pick<Flag> {
  using value_type = Ok;
  Flag f;
  WaitSource* source() { return &f.source(); }
  std::optional<Next<Ok>> try_take() {
    if (f.is_set()) return Next<Ok>::with(Ok{});
    return std::nullopt;
  }
};

template <class T>
struct Pick<WatchReceiver<T>> {
  using value_type = T;
  WatchReceiver<T>* rx;
  WaitSource* source() { return rx; }
  std::optional<Next<T>> try_take() { return rx->try_next(); }
};

}  // namespace detail

template <class... Vs>
class [[nodiscard]] First {
 public:
  // value: a source yielded (index() says which); closed: that source is closed.
  NextKind kind() const { return kind_; }
  bool stopped() const { return kind_ == NextKind::stopped; }
  bool timed_out() const { return kind_ == NextKind::timed_out; }
  bool closed() const { return kind_ == NextKind::closed; }
  std::size_t index() const { return index_; }

  template <std::size_t I>
  auto& value() {
    return *std::get<I>(values_);
  }

  template <std::size_t I, class V>
  void set(Next<V> got) {
    index_ = I;
    kind_ = got.kind();
    if (got.has_value()) std::get<I>(values_).emplace(std::move(*got));
  }
  void set_kind(NextKind k) { kind_ = k; }

 private:
  NextKind kind_ = NextKind::timed_out;
  std::size_t index_ = 0;
  std::tuple<std::optional<Vs>...> values_;
};

namespace detail {

template <class... S>
Task<First<typename Pick<S>::value_type...>> first_of_picks(WaitLimits limits, Pick<S>... picks) {
  using Result = First<typename Pick<S>::value_type...>;
  auto all = std::tie(picks...);
  auto pass_on_all = [&] { std::apply([](auto&... p) { (p.source()->pass_on(), ...); }, all); };
  for (;;) {
    Result r;
    if (limits.stop && limits.stop->stopped()) {
      pass_on_all();
      r.set_kind(NextKind::stopped);
      co_return r;
    }
    bool found = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      auto try_one = [&]<std::size_t J>() {
        if (found) return;
        if (auto got = std::get<J>(all).try_take()) {
          found = true;
          r.template set<J>(std::move(*got));
        }
      };
      (try_one.template operator()<I>(), ...);
    }(std::index_sequence_for<S...>{});
    if (found) co_return r;
    if (limits.at && SteadyClock::now() >= *limits.at) {
      pass_on_all();
      r.set_kind(NextKind::timed_out);
      co_return r;
    }
    Sources sources;
    std::apply([&](auto&... p) { (sources.add(p.source()), ...); }, all);
    if (limits.stop) sources.add(&limits.stop->source());
    co_await wait_any(sources, limits.at);
  }
}

template <class T>
Pick<Queue<T>> make_pick(const Queue<T>& q) {
  return {q};
}
inline Pick<Notify> make_pick(const Notify& n) { return {n}; }
inline Pick<Flag> make_pick(const Flag& f) { return {f}; }
template <class T>
Pick<WatchReceiver<T>> make_pick(WatchReceiver<T>& rx) {
  return {&rx};
}

}  // namespace detail

template <class... S>
auto first_of(WaitLimits limits, S&... sources) {
  static_assert(sizeof...(S) >= 1 && sizeof...(S) < detail::Sources::kMax, "one to seven sources");
  return detail::first_of_picks(std::move(limits), detail::make_pick(sources)...);
}

}  // namespace marn

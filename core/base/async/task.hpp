#pragma once

// The coroutine types every task of the app is written in.
//
//   Task<int> answer() { co_return 42; }
//   Task<void> caller() { int n = co_await answer(); ... }
//
// g++ 12 destroys some temporaries of a co_await expression twice: a braced initializer, and a
// lambda that owns what it captures (by copy or move; a lambda capturing only references is
// safe). Build such a value in a local first:
//
//   auto work = [path] { return read_file(path); };       // not inside the co_await
//   auto bytes = co_await run_blocking(pool, std::move(work));
//   Message m{.kind = kind, .body = body};
//   co_await outbox.send(std::move(m), stop);

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace marn {

template <class T = void>
using Task = boost::asio::awaitable<T>;

using Executor = boost::asio::any_io_executor;

}  // namespace marn

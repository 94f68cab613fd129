#pragma once

// A stream layer under the WebSocket (and under TLS, when there is one) that lets several writes
// leave in one system call. Private to the tunnel's .cpp files and their tests: it is Asio.
//
// While corked, a write is copied into the layer's buffer and completes at once; a flush, a write
// while uncorked, a write larger than the copy limit, or one that would take the buffer past its
// limit sends the buffer and the write with one gathered write. At most one write to the next
// layer is in flight; a write or a flush that comes meanwhile waits for it. So bytes reach the
// socket in exactly the order they were written, whoever wrote them: the zoza's writer, or Beast
// answering a ping or a close.
//
// Whoever corks must flush soon after (the zoza's writer corks only while it has more messages in
// hand, and flushes with its last); the close handshake uncorks for good (async_teardown below),
// since it waits for the peer's answer to what it wrote. The first error of a write sticks: every
// later write and flush fails with it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/assert.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace marn {

template <class Next>
class CorkedStream {
 public:
  using error_code = boost::system::error_code;
  using next_layer_type = Next;
  using lowest_layer_type = typename Next::lowest_layer_type;
  using executor_type = typename Next::executor_type;

  // Past this, a write goes out even while corked.
  static constexpr std::size_t kDefaultLimit = 64 * 1024;

  template <class... Args>
  explicit CorkedStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  lowest_layer_type& lowest_layer() noexcept { return next_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const noexcept { return next_.lowest_layer(); }

  void cork(bool on) { corked_ = on && !cork_ended_; }
  // For good: nothing written from here on waits in the buffer.
  void end_cork() {
    cork_ended_ = true;
    corked_ = false;
  }
  void set_limit(std::size_t bytes) { limit_ = bytes; }
  // A larger write goes out at once even while corked, with what waits before it, so that its
  // own bytes are not copied.
  void set_copy_limit(std::size_t bytes) { copy_limit_ = bytes; }
  std::size_t buffered() const { return buffer_.size(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          caller_.clear();
          caller_size_ = 0;
          for (auto it = boost::asio::buffer_sequence_begin(b); it != boost::asio::buffer_sequence_end(b); ++it) {
            const boost::asio::const_buffer piece(*it);
            if (piece.size() == 0) continue;
            caller_.push_back(piece);
            caller_size_ += piece.size();
          }
          // The common case, kept free of the type-erased handler.
          if (!failure() && !in_flight_ && fits()) {
            take_caller();
            return post(std::move(handler), error_code{}, caller_size_);
          }
          start_write(WriteHandler(std::move(handler)));
        },
        token, buffers);
  }

  // Completes once everything written before it has reached the next layer.
  template <class Token>
  auto async_flush(Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code)>(
        [this](auto handler) { start_flush(FlushHandler(std::move(handler))); }, token);
  }

 private:
  using WriteHandler = boost::asio::any_completion_handler<void(error_code, std::size_t)>;
  using FlushHandler = boost::asio::any_completion_handler<void(error_code)>;

  template <class Handler, class... Args>
  void post(Handler handler, Args... args) {
    boost::asio::post(get_executor(), boost::beast::bind_front_handler(std::move(handler), args...));
  }

  error_code failure() const {
    if (error_) return error_;
    if (!next_.lowest_layer().is_open()) return boost::asio::error::bad_descriptor;
    return {};
  }

  bool fits() const { return corked_ && caller_size_ <= copy_limit_ && buffer_.size() + caller_size_ <= limit_; }

  void take_caller() {
    for (const auto& piece : caller_) {
      const auto* p = static_cast<const std::uint8_t*>(piece.data());
      buffer_.insert(buffer_.end(), p, p + piece.size());
    }
  }

  // The write whose buffers are in `caller_`.
  void start_write(WriteHandler h) {
    if (const auto ec = failure()) return post(std::move(h), ec, std::size_t{0});
    if (in_flight_) {
      BOOST_ASSERT(!parked_write_);
      parked_write_.emplace(std::move(h));
      return;
    }
    if (fits()) {
      take_caller();
      return post(std::move(h), error_code{}, caller_size_);
    }
    // The buffer, then the caller's bytes where they lie.
    gather_.clear();
    if (!buffer_.empty()) gather_.push_back(boost::asio::buffer(buffer_));
    gather_.insert(gather_.end(), caller_.begin(), caller_.end());
    send([this, h = std::move(h), n = caller_size_](error_code ec) mutable {
      // A flush that came meanwhile found everything before it in this write.
      if (parked_flush_) {
        auto flush = std::move(*parked_flush_);
        parked_flush_.reset();
        post(std::move(flush), ec);
      }
      std::move(h)(ec, ec ? std::size_t{0} : n);
    });
  }

  void start_flush(FlushHandler h) {
    if (const auto ec = failure()) return post(std::move(h), ec);
    if (in_flight_) {
      BOOST_ASSERT(!parked_flush_);
      parked_flush_.emplace(std::move(h));
      return;
    }
    if (buffer_.empty()) return post(std::move(h), error_code{});
    gather_.clear();
    gather_.push_back(boost::asio::buffer(buffer_));
    send([h = std::move(h)](error_code ec) mutable { std::move(h)(ec); });
  }

  // Writes `gather_` whole, then lets what waited for it go on before `done` runs.
  template <class Done>
  void send(Done done) {
    in_flight_ = true;
    boost::asio::async_write(next_, gather_,
                             [this, done = std::move(done)](error_code ec, std::size_t) mutable {
                               in_flight_ = false;
                               buffer_.clear();
                               if (ec && !error_) error_ = ec;
                               if (parked_write_) {
                                 WriteHandler w = std::move(*parked_write_);
                                 parked_write_.reset();
                                 start_write(std::move(w));
                               }
                               done(ec);
                             });
  }

  Next next_;
  std::vector<std::uint8_t> buffer_;
  std::vector<boost::asio::const_buffer> gather_;
  // The one write outstanding from above (Beast and TLS each keep one at most): its buffers.
  std::vector<boost::asio::const_buffer> caller_;
  std::size_t caller_size_ = 0;
  std::size_t limit_ = kDefaultLimit;
  std::size_t copy_limit_ = kDefaultLimit;
  bool corked_ = false;
  bool cork_ended_ = false;
  bool in_flight_ = false;
  error_code error_;
  // While a write is in flight, at most the one write from above and the writer's one flush wait.
  std::optional<WriteHandler> parked_write_;
  std::optional<FlushHandler> parked_flush_;
};

// The close handshake (Beast's, after a close frame either way) writes and then waits for the
// peer: nothing may stay corked from here on.
template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, CorkedStream<Next>& stream, Handler&& handler) {
  stream.end_cork();
  boost::asio::async_compose<Handler, void(boost::system::error_code)>(
      [&stream, role, state = 0](auto& self, boost::system::error_code ec = {}) mutable {
        switch (state) {
          case 0:
            state = 1;
            return stream.async_flush(std::move(self));
          case 1: {
            state = 2;
            (void)ec;  // the teardown reports the socket's own state
            using boost::beast::websocket::async_teardown;
            return async_teardown(role, stream.next_layer(), std::move(self));
          }
          default:
            return self.complete(ec);
        }
      },
      handler, stream);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, boost::asio::ssl::stream<CorkedStream<Next>>& stream,
                    Handler&& handler) {
  stream.next_layer().end_cork();
  boost::beast::async_teardown(role, stream, std::forward<Handler>(handler));
}

}  // namespace marn

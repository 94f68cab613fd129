#include "core/commands/service_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/base/async/runtime.hpp"
#include "core/base/durations.hpp"
#include "testing/eventually.hpp"
#include "testing/stream_box.hpp"

namespace marn {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kId = 7;

using testing::framed;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The box's side of one exec stream, standing in for the stream table and the connection.
struct Box : testing::StreamBox {
  explicit Box(std::uint64_t window = kStreamWindow) : StreamBox(Options{StreamKind::exec, kId, window}) {}
};

// A service that reads `count` messages and ends the stream.
Task<std::vector<Received>> read_messages(StreamTask task, int count) {
  ServiceStream stream(task, co_await boost::asio::this_coro::executor);
  std::vector<Received> out;
  for (int i = 0; i < count; ++i) out.push_back(co_await stream.recv_message());
  co_await stream.finish_stream();
  co_return out;
}

TEST(ServiceStream, CutsMessagesAcrossAndWithinChunksAndReturnsCreditPerChunk) {
  Runtime rt;
  Box box;
  const Bytes first = framed(0, R"({"t":"exec","command":"ls"})");
  const Bytes second = framed(1, "abc");
  // The first message in three pieces, the last of which also carries the whole second one.
  Bytes last(first.begin() + 12, first.end());
  last.insert(last.end(), second.begin(), second.end());
  box.deliver(Bytes(first.begin(), first.begin() + 3));
  box.deliver(Bytes(first.begin() + 3, first.begin() + 12));
  box.deliver(last);
  box.end();

  auto got = block_on(rt, read_messages(box.task, 3), deadline(10s));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  ASSERT_EQ((*got)[0].kind, Received::Kind::json);
  EXPECT_EQ((*got)[0].json, *parse_json(R"({"t":"exec","command":"ls"})"));
  ASSERT_EQ((*got)[1].kind, Received::Kind::binary);
  EXPECT_EQ((*got)[1].bytes, bytes_of("abc"));
  EXPECT_EQ((*got)[2].kind, Received::Kind::ended);

  const std::vector<Frame> want = {
      frame::Window{kId, 3},
      frame::Window{kId, 9},
      frame::Window{kId, static_cast<std::uint32_t>(last.size())},
      frame::End{kId},
  };
  EXPECT_EQ(box.frames(), want);
  EXPECT_EQ(box.task.in_flight->load(), 0u);
}

TEST(ServiceStream, EndInTheMiddleOfAMessageDropsThePartialBytes) {
  Runtime rt;
  Box box;
  const Bytes whole = framed(0, "[1,2]");
  box.deliver(Bytes(whole.begin(), whole.end() - 1));
  box.end();
  auto got = block_on(rt, read_messages(box.task, 2), deadline(10s));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)[0].kind, Received::Kind::ended);
  EXPECT_EQ((*got)[1].kind, Received::Kind::ended);
}

TEST(ServiceStream, BadMessagesSayWhy) {
  struct Case {
    const char* name;
    Bytes message;
    std::string error;
  };
  const Case cases[] = {
      // Only JSON and binary come from the box.
      {"a stdout message from the box", framed(2, "x"), "unknown message kind"},
      {"an empty payload", encode_message({}), "unknown message kind"},
      {"not JSON", framed(0, "{"), "bad message: "},
      {"text after the value", framed(0, "{} {}"), "bad message: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt;
    Box box;
    box.deliver(c.message);
    box.deliver(framed(0, "true"));
    auto got = block_on(rt, read_messages(box.task, 2), deadline(10s));
    ASSERT_TRUE(got);
    ASSERT_EQ((*got)[0].kind, Received::Kind::bad);
    EXPECT_EQ((*got)[0].error.substr(0, c.error.size()), c.error);
    if (c.error == "bad message: ") {
      EXPECT_GT((*got)[0].error.size(), c.error.size());
    }
    // A bad message inside a sound framing spoils nothing after it.
    ASSERT_EQ((*got)[1].kind, Received::Kind::json);
    EXPECT_TRUE((*got)[1].json.as_bool());
  }
}

TEST(ServiceStream, AfterAFramingErrorTheIncomingSideHasEnded) {
  Runtime rt;
  Box box;
  box.deliver(Bytes{0x04, 0x00, 0x00, 0x01});  // 67108865 bytes announced
  box.deliver(framed(0, "true"));
  auto got = block_on(rt, read_messages(box.task, 2), deadline(10s));
  ASSERT_TRUE(got);
  ASSERT_EQ((*got)[0].kind, Received::Kind::bad);
  EXPECT_EQ((*got)[0].error, "CDP message of 67108865 bytes is too large");
  EXPECT_EQ((*got)[1].kind, Received::Kind::ended);
}

// A service that sends `messages` (kind binary), then finishes with `reason`.
Task<void> send_messages(StreamTask task, std::vector<Bytes> messages, std::optional<std::string> reason) {
  ServiceStream stream(task, co_await boost::asio::this_coro::executor);
  for (auto& m : messages) (void)co_await stream.send_message(MessageKind::binary, m);
  co_await stream.finish_stream(std::move(reason));
}

std::vector<std::size_t> data_sizes(const std::vector<Frame>& frames) {
  std::vector<std::size_t> out;
  for (const auto& f : frames) {
    if (auto d = std::get_if<frame::Data>(&f)) out.push_back(d->bytes.size());
  }
  return out;
}

TEST(ServiceStream, CutsAMessageIntoFramesOfAtMost32768Bytes) {
  Runtime rt;
  Box box;
  // 100000 bytes framed: 4 of length, 1 kind byte, 99995 of data.
  Bytes data(99995);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 251);
  auto done = block_on(rt, send_messages(box.task, {data}, std::nullopt), deadline(10s));
  ASSERT_TRUE(done);
  const auto frames = box.frames();
  EXPECT_EQ(data_sizes(frames), (std::vector<std::size_t>{32768, 32768, 32768, 1696}));
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), Frame(frame::End{kId}));

  Bytes joined;
  for (const auto& f : frames) {
    if (auto d = std::get_if<frame::Data>(&f)) joined.insert(joined.end(), d->bytes.begin(), d->bytes.end());
  }
  Bytes payload{1};
  payload.insert(payload.end(), data.begin(), data.end());
  EXPECT_EQ(joined, encode_message(payload));
  EXPECT_EQ(box.task.window.available(), kStreamWindow - 100000);
}

Bytes counting_bytes(std::size_t n, std::size_t seed) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((i + seed) % 251);
  return out;
}

TEST(ServiceStream, PacksTheQueuedMessagesIntoFullFrames) {
  struct Case {
    const char* name;
    std::vector<std::size_t> message_sizes;
    std::vector<std::size_t> frame_sizes;
  };
  // Every framed message is 5 bytes more than its data.
  const Case cases[] = {
      {"small messages share one frame", {20, 20, 20}, {75}},
      {"a large message is still cut at 32768", {99995}, {32768, 32768, 32768, 1696}},
      {"small messages open the first frame of a large one", {20, 20, 20, 99995}, {32768, 32768, 32768, 1771}},
      {"16 KiB outputs fill whole frames", {16384, 16384, 16384, 16384}, {32768, 32768, 20}},
      {"a frame ends exactly where a message does", {32763, 10}, {32768, 15}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt;
    Box box;
    std::vector<Bytes> messages;
    Bytes want;
    for (std::size_t i = 0; i < c.message_sizes.size(); ++i) {
      messages.push_back(counting_bytes(c.message_sizes[i], i));
      Bytes payload{1};
      payload.insert(payload.end(), messages.back().begin(), messages.back().end());
      const Bytes one = encode_message(payload);
      want.insert(want.end(), one.begin(), one.end());
    }
    // The service queues all of them before the writer first runs.
    auto done = block_on(rt, send_messages(box.task, messages, std::nullopt), deadline(10s));
    ASSERT_TRUE(done);
    const auto frames = box.frames();
    EXPECT_EQ(data_sizes(frames), c.frame_sizes);
    Bytes joined;
    for (const auto& f : frames) {
      if (auto d = std::get_if<frame::Data>(&f)) joined.insert(joined.end(), d->bytes.begin(), d->bytes.end());
    }
    EXPECT_EQ(joined, want);
    EXPECT_EQ(box.task.window.available(), kStreamWindow - want.size());
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back(), Frame(frame::End{kId}));
  }
}

// Sends one message, then waits for the box to end its side before finishing.
Task<void> send_then_wait(StreamTask task) {
  ServiceStream stream(task, co_await boost::asio::this_coro::executor);
  (void)co_await stream.send_message(MessageKind::binary, Bytes(20, 'a'));
  (void)co_await stream.recv_message();
  co_await stream.finish_stream();
}

TEST(ServiceStream, AMessageAloneGoesOutWithoutWaitingForMore) {
  Runtime rt;
  Box box;
  auto ended = rt.spawn(send_then_wait(box.task), "service");
  auto first = box.frame();
  ASSERT_TRUE(first);
  EXPECT_EQ(data_sizes({*first}), std::vector<std::size_t>{25});
  box.end();
  auto last = box.frame();
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, Frame(frame::End{kId}));
  EXPECT_TRUE(testing::eventually([&] { return ended.is_set(); }, 5s));
}

TEST(ServiceStream, SendsOnlyWithinCreditAndEndsAfterEverythingQueued) {
  Runtime rt;
  // Each framed message is 25 bytes; the box granted 30.
  Box box(30);
  const std::vector<Bytes> messages = {Bytes(20, 'a'), Bytes(20, 'b'), Bytes(20, 'c')};
  auto ended = rt.spawn(send_messages(box.task, messages, std::nullopt), "service");

  auto first = box.frame();
  ASSERT_TRUE(first);
  EXPECT_EQ(data_sizes({*first}), std::vector<std::size_t>{25});
  EXPECT_FALSE(box.frame(100ms));  // out of credit: nothing more, END neither

  box.task.window.add(1000);
  const auto rest = box.frames();
  EXPECT_EQ(data_sizes(rest), (std::vector<std::size_t>{25, 25}));
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), Frame(frame::End{kId}));
  EXPECT_TRUE(testing::eventually([&] { return ended.is_set(); }, 5s));
}

TEST(ServiceStream, ResetOvertakesWhatIsQueued) {
  Runtime rt;
  Box box(0);
  auto done = block_on(rt, send_messages(box.task, {Bytes(10, 'a')}, "expected an exec request"), deadline(10s));
  ASSERT_TRUE(done);
  box.task.window.add(1000);  // too late: the writer is gone
  const std::vector<Frame> want = {frame::Reset{kId, "expected an exec request"}};
  EXPECT_EQ(box.frames(), want);
}

// A service's opening: OPEN_OK, then the first request as an exec service takes it; answers
// {"ok": true} when one came.
Task<void> open_like_exec(StreamTask task, std::chrono::milliseconds first_limit = Durations{}.first_request) {
  co_await send_open_ok(task);
  ServiceStream stream(task, co_await boost::asio::this_coro::executor);
  auto request = co_await take_first_request(
      stream, first_limit, [](const JsonValue& v) { return is_request_of(v, "exec"); }, "expected an exec request");
  if (!request) co_return;
  nlohmann::json reply = {{"ok", true}, {"by", read_by(*request)}};
  (void)co_await stream.send_json(reply);
  co_await stream.finish_stream();
}

TEST(FirstRequest, AnythingButTheExpectedRequestResetsWithoutAReply) {
  struct Case {
    const char* name;
    std::vector<Bytes> input;
    bool end = false;
  };
  const Case cases[] = {
      {"never comes", {}},
      {"too large", {Bytes{0x04, 0x00, 0x00, 0x01}}},
      {"another t", {framed(0, R"({"t":"file"})")}},
      {"no t", {framed(0, R"({"command":"ls"})")}},
      {"not an object", {framed(0, R"(["exec"])")}},
      {"binary", {framed(1, "exec")}},
      {"bad JSON", {framed(0, "{")}},
      {"the end of the stream", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt;
    Box box;
    for (const auto& chunk : c.input) box.deliver(chunk);
    if (c.end) box.end();
    auto done = block_on(rt, open_like_exec(box.task, 100ms), deadline(10s));
    ASSERT_TRUE(done);
    std::vector<Frame> frames;
    for (auto& f : box.frames()) {
      if (!std::holds_alternative<frame::Window>(f)) frames.push_back(std::move(f));
    }
    const std::vector<Frame> want = {frame::OpenOk{kId}, frame::Reset{kId, "expected an exec request"}};
    EXPECT_EQ(frames, want);
  }
}

// The stop means the stream left the table, which has reset it (or the box did): nothing more
// goes out for it, since the box may already have given the id to a new stream.
TEST(FirstRequest, AStopEndsTheWaitAndSendsNothingMore) {
  Runtime rt;
  Box box;
  auto ended = rt.spawn(open_like_exec(box.task), "service");
  auto ok = box.frame();
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, Frame(frame::OpenOk{kId}));
  box.task.stop.request_stop();
  ASSERT_TRUE(testing::eventually([&] { return ended.is_set(); }));
  EXPECT_EQ(box.frames(), std::vector<Frame>{});
}

// A service that sends one message, then ends the stream with END or RESET.
Task<void> send_then_finish(StreamTask task, std::optional<std::string> reason) {
  ServiceStream stream(task, co_await boost::asio::this_coro::executor);
  const nlohmann::json late = {{"t", "late"}};
  (void)co_await stream.send_json(late);
  co_await stream.finish_stream(std::move(reason));
}

TEST(FinishStream, AfterTheStopSendsNeitherEndNorReset) {
  for (std::optional<std::string> reason : {std::optional<std::string>(), std::optional<std::string>("gone")}) {
    SCOPED_TRACE(reason ? "RESET" : "END");
    Runtime rt;
    Box box;
    box.task.stop.request_stop();
    auto done = block_on(rt, send_then_finish(box.task, reason), deadline(10s));
    ASSERT_TRUE(done);
    EXPECT_EQ(box.frames(), std::vector<Frame>{});
  }
}

TEST(FirstRequest, AGoodRequestGetsItsReplyInSortedCompactJson) {
  Runtime rt;
  Box box;
  box.deliver(framed(0, R"({"t":"exec","by":"session:abc"})"));
  auto done = block_on(rt, open_like_exec(box.task), deadline(10s));
  ASSERT_TRUE(done);
  Bytes sent;
  for (const auto& f : box.frames()) {
    if (auto d = std::get_if<frame::Data>(&f)) sent.insert(sent.end(), d->bytes.begin(), d->bytes.end());
  }
  EXPECT_EQ(sent, framed(0, R"({"by":"session:abc","ok":true})"));
}

TEST(ReadBy, KeepsAWellFormedRequesterWholeOrSaysBox) {
  struct Case {
    const char* name;
    std::string json;
    std::string by;
  };
  const std::string eighty(80, 'a');
  const Case cases[] = {
      {"a session", R"({"by":"session:a-b_c.d@e f"})", "session:a-b_c.d@e f"},
      {"80 characters", R"({"by":")" + eighty + R"("})", eighty},
      {"81 characters", R"({"by":")" + eighty + R"(a"})", "box"},
      {"empty", R"({"by":""})", "box"},
      {"a slash", R"({"by":"a/b"})", "box"},
      {"an accented letter", R"({"by":"jos\u00e9"})", "box"},
      {"a control character", R"({"by":"a\nb"})", "box"},
      {"not text", R"({"by":5})", "box"},
      {"absent", R"({})", "box"},
      {"not an object", R"("yeb")", "box"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = parse_json(c.json);
    ASSERT_TRUE(v) << v.error().text;
    EXPECT_EQ(read_by(*v), c.by);
  }
}

// Refuses with `reason` after telling the box it waits; then reports whether a send still
// works.
Task<bool> wait_then_refuse(StreamTask task) {
  ServiceStream stream(task, co_await boost::asio::this_coro::executor);
  (void)co_await send_waiting(stream, "waiting for you to approve it on the computer");
  co_await refuse(stream, "you said no");
  co_return co_await stream.send_message(MessageKind::json, bytes_of("{}"));
}

TEST(ServiceStream, WaitingAndRefusedRepliesThenEnd) {
  Runtime rt;
  Box box;
  auto sent_after = block_on(rt, wait_then_refuse(box.task), deadline(10s));
  ASSERT_TRUE(sent_after);
  EXPECT_FALSE(*sent_after);  // nothing goes out after the end
  Bytes sent;
  const auto frames = box.frames();
  for (const auto& f : frames) {
    if (auto d = std::get_if<frame::Data>(&f)) sent.insert(sent.end(), d->bytes.begin(), d->bytes.end());
  }
  Bytes want = framed(0, R"({"message":"waiting for you to approve it on the computer","t":"waiting"})");
  const Bytes refused = framed(0, R"({"message":"you said no","t":"refused"})");
  want.insert(want.end(), refused.begin(), refused.end());
  EXPECT_EQ(sent, want);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), Frame(frame::End{kId}));
}

}  // namespace
}  // namespace marn

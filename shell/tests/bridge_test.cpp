#include "shell/bridge.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "core/app/core.hpp"
#include "core/app/fake_credential_store.hpp"
#include "core/base/async/runtime.hpp"
#include "core/web/fake_browser_manager.hpp"
#include "shell/tests/echo_commands.hpp"
#include "shell/tests/fake_desktop.hpp"
#include "testing/temp_dir.hpp"

namespace marn {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// What one invocation was answered with, and on which thread.
struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<CommandAnswer> got;
  int answers = 0;
  bool on_runtime = false;

  // Waits for the answer (async commands answer from the runtime).
  std::optional<CommandAnswer> wait() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return got.has_value(); });
    return got;
  }
};

class Bridge : public ::testing::Test {
 protected:
  Bridge() { clear_echo_calls(); }

  void register_state() {
    auto core = open_core(dir_.path(), std::make_shared<FakeCredentialStore>(), "test",
                          CorePlatform{nullptr, std::make_shared<FakeBrowserManager>(dir_.path())});
    ASSERT_TRUE(core) << core.error().full();
    ASSERT_TRUE(app_.register_state(AppState{*core, nullptr}));
  }

  // Hands one invocation to the bridge; `handled` is what invoke_handler said.
  std::shared_ptr<Answer> invoke(std::string name, std::variant<nlohmann::json, BytesPayload> payload,
                                 bool* handled = nullptr) {
    auto answer = std::make_shared<Answer>();
    Invocation invocation{std::move(name), std::move(payload),
                          [answer, this](CommandAnswer a) {
                            std::lock_guard lock(answer->mu);
                            ++answer->answers;
                            answer->on_runtime = runtime_.on_runtime_thread();
                            // Compared by value: keys in byte order, as the expected answers have them.
                            if (auto* v = std::get_if<0>(&a)) *v = nlohmann::ordered_json(nlohmann::json(*v));
                            answer->got = std::move(a);
                            answer->cv.notify_all();
                          },
                          "main"};
    const bool was = invoke_handler(app_, std::move(invocation));
    if (handled) *handled = was;
    return answer;
  }

  TempDir dir_;
  FakeShellDesktop desktop_;
  Runtime runtime_{2};
  App app_{desktop_, runtime_};
};

nlohmann::json parse(const char* text) { return nlohmann::json::parse(text); }

CommandAnswer value(nlohmann::json v) { return CommandAnswer(std::in_place_index<0>, std::move(v)); }
CommandAnswer rejection(std::string text) { return CommandAnswer(std::in_place_index<1>, std::move(text)); }
CommandAnswer echoed(const char* command, const char* args) {
  return value(nlohmann::json{{"command", command}, {"args", parse(args)}});
}

TEST_F(Bridge, OnlyTheExactNamesAreCommands) {
  register_state();
  // Neither letter case, nor a trailing blank, nor a prefix makes a name known.
  for (const char* name : {"Get_state", "get_state ", " get_state", "get_stat", "GET_STATE", ""}) {
    SCOPED_TRACE(name);
    bool handled = true;
    auto answer = invoke(name, parse("{}"), &handled);
    EXPECT_FALSE(handled);
    EXPECT_EQ(answer->answers, 0) << "the shell answers an unknown name, not the bridge";
  }
  EXPECT_EQ(command_not_found_text("Get_state"), "Command Get_state not found");
  EXPECT_TRUE(echo_calls().empty());
}

// Every one of the 30 names reaches its own body, with a payload that satisfies it.
TEST_F(Bridge, EachNameReachesItsBody) {
  register_state();
  struct Row {
    const char* name;
    const char* payload;
    const char* args;  // as the body received them
  };
  const Row rows[] = {
      {"get_state", "{}", "{}"},
      {"activity", R"({"n":7})", R"({"n":7})"},
      {"answer_approval", R"({"id":3,"allow":false})", R"({"id":3,"allow":false})"},
      {"pause", R"({"minutes":15})", R"({"minutes":15})"},
      {"set_home_internet", R"({"on":true})", R"({"on":true})"},
      {"set_browser", R"({"on":false})", R"({"on":false})"},
      {"open_browser", "{}", "{}"},
      {"forget_browser", "{}", "{}"},
      {"set_commands", R"({"on":true})", R"({"on":true})"},
      {"stop_commands", "{}", "{}"},
      {"add_folder", "{}", "{}"},
      {"remove_folder", R"({"path":"/w/a"})", R"({"path":"/w/a"})"},
      {"set_folder_ask", R"({"path":"/w/a","ask":"once"})", R"({"path":"/w/a","ask":"once"})"},
      {"set_screen", R"({"on":false})", R"({"on":false})"},
      {"stop_screen", "{}", "{}"},
      {"resume_screen", "{}", "{}"},
      {"set_screen_ask", R"({"ask":true})", R"({"ask":true})"},
      {"set_screen_auto_hand_back", R"({"secs":30})", R"({"secs":30})"},
      {"request_screen_permissions", "{}", "{}"},
      {"open_privacy_pane", R"({"which":"screen"})", R"({"which":"screen"})"},
      {"screen_image", R"({"name":"a.jpg"})", R"({"name":"a.jpg"})"},
      {"screen_pill", "{}", "{}"},
      {"relaunch", "{}", "{}"},
      {"start_pairing", "{}", "{}"},
      {"unlink", "{}", "{}"},
      {"check_updates", "{}", "{}"},
      {"restart_to_update", "{}", "{}"},
      {"control_planes", "{}", "{}"},
      {"set_control_plane", R"({"url":"https://x.example"})", R"({"url":"https://x.example"})"},
      {"open_vantrel", "{}", "{}"},
  };
  static_assert(std::size(rows) == 30);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    bool handled = false;
    auto answer = invoke(row.name, parse(row.payload), &handled);
    ASSERT_TRUE(handled);
    EXPECT_EQ(answer->wait(), echoed(row.name, row.args));
    EXPECT_EQ(answer->answers, 1);
  }
}

TEST_F(Bridge, ArgumentsAreTypedStrictly) {
  register_state();
  struct Case {
    const char* name;
    const char* command;
    const char* payload;
    const char* args;     // the body ran with these
    const char* refusal;  // or, when args is null, the call was refused with this
  };
  const Case cases[] = {
      {"optional left out", "activity", "{}", R"({"n":null})", ""},
      {"optional null", "activity", R"({"n":null})", R"({"n":null})", ""},
      {"zero", "activity", R"({"n":0})", R"({"n":0})", ""},
      {"largest whole number", "activity", R"({"n":18446744073709551615})", R"({"n":18446744073709551615})", ""},
      {"unknown keys ignored", "activity", R"({"n":2,"N":"x","extra":[1]})", R"({"n":2})", ""},
      // A page that sends something other than an object gives no optional argument.
      {"payload a list", "activity", "[1,2]", R"({"n":null})", ""},
      {"payload a number", "pause", "5", R"({"minutes":null})", ""},
      // A number in text is not a number.
      {"number as text", "activity", R"({"n":"5"})", nullptr,
       "invalid args `n` for command `activity`: invalid type: string \"5\", expected u64"},
      {"negative", "activity", R"({"n":-1})", nullptr,
       "invalid args `n` for command `activity`: invalid value: integer `-1`, expected u64"},
      // 2^64 doesn't fit: the reader sees a floating-point number.
      {"beyond 64 bits", "activity", R"({"n":18446744073709551616})", nullptr,
       "invalid args `n` for command `activity`: invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {"required missing", "answer_approval", R"({"id":3})", nullptr,
       "invalid args `allow` for command `answer_approval`: command answer_approval missing required key allow"},
      // The first argument of the row is judged first; the approval is never touched.
      {"negative id", "answer_approval", R"({"id":-1,"allow":true})", nullptr,
       "invalid args `id` for command `answer_approval`: invalid value: integer `-1`, expected u64"},
      {"both wrong: the first is named", "answer_approval", R"({"id":"3","allow":"yes"})", nullptr,
       "invalid args `id` for command `answer_approval`: invalid type: string \"3\", expected u64"},
      {"required null", "answer_approval", R"({"id":1,"allow":null})", nullptr,
       "invalid args `allow` for command `answer_approval`: invalid type: null, expected a boolean"},
      {"payload not an object, required key", "answer_approval", R"("x")", nullptr,
       "invalid args `id` for command `answer_approval`: command answer_approval missing required key id"},
      {"boolean as number", "set_home_internet", R"({"on":1})", nullptr,
       "invalid args `on` for command `set_home_internet`: invalid type: integer `1`, expected a boolean"},
      {"text as number", "set_folder_ask", R"({"path":"/w","ask":5})", nullptr,
       "invalid args `ask` for command `set_folder_ask`: invalid type: integer `5`, expected a string"},
      {"u32 largest", "set_screen_auto_hand_back", R"({"secs":4294967295})", R"({"secs":4294967295})", ""},
      {"u32 left out", "set_screen_auto_hand_back", "{}", R"({"secs":null})", ""},
      {"u32 null", "set_screen_auto_hand_back", R"({"secs":null})", R"({"secs":null})", ""},
      // A whole number is written without fraction or exponent, even when its value is whole.
      {"u32 with a fraction", "set_screen_auto_hand_back", R"({"secs":1.0})", nullptr,
       "invalid args `secs` for command `set_screen_auto_hand_back`: invalid type: floating point `1.0`, expected u32"},
      {"u32 with an exponent", "set_screen_auto_hand_back", R"({"secs":1e3})", nullptr,
       "invalid args `secs` for command `set_screen_auto_hand_back`: invalid type: floating point `1000.0`, expected u32"},
      {"u32 too large", "set_screen_auto_hand_back", R"({"secs":4294967296})", nullptr,
       "invalid args `secs` for command `set_screen_auto_hand_back`: invalid value: integer `4294967296`, expected u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_echo_calls();
    auto answer = invoke(c.command, parse(c.payload));
    // A sync command has answered before invoke_handler returns.
    ASSERT_EQ(answer->answers, 1);
    if (c.args) {
      EXPECT_EQ(*answer->got, echoed(c.command, c.args));
    } else {
      EXPECT_EQ(*answer->got, rejection(c.refusal));
      EXPECT_TRUE(echo_calls().empty()) << "a refused call never reaches its body";
    }
  }
}

TEST_F(Bridge, BytesPayloads) {
  register_state();
  // A command without JSON arguments never looks at the payload.
  EXPECT_EQ(invoke("get_state", BytesPayload{"\x01\x02"})->wait(), echoed("get_state", "{}"));
  // Every argument, optional ones too, needs a JSON value.
  EXPECT_EQ(invoke("pause", BytesPayload{"5"})->wait(),
            rejection("invalid args `minutes` for command `pause`: command pause expected a value for key minutes "
                      "but the IPC call used a bytes payload"));
  EXPECT_EQ(invoke("set_browser", BytesPayload{"{}"})->wait(),
            rejection("invalid args `on` for command `set_browser`: command set_browser expected a value for key on "
                      "but the IPC call used a bytes payload"));
}

TEST_F(Bridge, StateCommandsBeforeSetupAreRefused) {
  EXPECT_EQ(invoke("get_state", parse("{}"))->wait(),
            rejection("invalid args `state` for command `get_state`: the app's state isn't registered yet"));
  // The state comes first: the missing "id" is not what is reported.
  EXPECT_EQ(invoke("answer_approval", parse("{}"))->wait(),
            rejection("invalid args `state` for command `answer_approval`: the app's state isn't registered yet"));
  EXPECT_EQ(invoke("unlink", parse("{}"))->wait(),
            rejection("invalid args `state` for command `unlink`: the app's state isn't registered yet"));
  EXPECT_TRUE(echo_calls().empty());
  // Commands without the state work from the start.
  EXPECT_EQ(invoke("control_planes", parse("{}"))->wait(), echoed("control_planes", "{}"));
  EXPECT_EQ(invoke("open_privacy_pane", parse(R"({"which":"accessibility"})"))->wait(),
            echoed("open_privacy_pane", R"({"which":"accessibility"})"));
}

TEST_F(Bridge, AsyncCommandsAnswerFromTheirTask) {
  register_state();
  {
    auto answer = invoke("set_browser", parse(R"({"on":true})"));
    EXPECT_EQ(answer->wait(), echoed("set_browser", R"({"on":true})"));
    EXPECT_TRUE(answer->on_runtime);
  }
  {
    // The bad argument is found inside the task, and nothing is switched.
    clear_echo_calls();
    bool handled = false;
    auto answer = invoke("set_browser", parse(R"({"on":1})"), &handled);
    EXPECT_TRUE(handled);
    EXPECT_EQ(answer->wait(),
              rejection("invalid args `on` for command `set_browser`: invalid type: integer `1`, expected a boolean"));
    EXPECT_TRUE(answer->on_runtime);
    EXPECT_TRUE(echo_calls().empty());
  }
  {
    auto answer = invoke("test_async_echo", parse(R"({"text":"</script>'\"\u2028"})"));
    EXPECT_EQ(answer->wait(), value("</script>'\"\u2028"));
    EXPECT_TRUE(answer->on_runtime);
    EXPECT_EQ(answer->answers, 1);
  }
}

}  // namespace
}  // namespace marn

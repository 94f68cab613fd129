// GtkDesktop on a private X server with openbox, the way the app runs it: windows and their facts,
// main-thread jobs, and pages on the app's scheme talking through the page bridge.

#include "platform/linux/gtk_desktop.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/linux/tests/xvfb_harness.hpp"
#include "testing/eventually.hpp"

namespace marn {
namespace {

using testing::Xvfb;
using namespace std::chrono_literals;

// One X server per test process: GTK opens one display for the life of the process.
std::unique_ptr<Xvfb> open_desktop(int scale) {
  auto x = Xvfb::start(2560, 1600);
  if (!x) {
    ADD_FAILURE() << x.error().full();
    return nullptr;
  }
  if (auto wm = (*x)->start_window_manager(); !wm) {
    ADD_FAILURE() << wm.error().full();
    return nullptr;
  }
  ::setenv("DISPLAY", (*x)->display().c_str(), 1);
  ::setenv("GDK_SCALE", std::to_string(scale).c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("XDG_DATA_HOME", ((*x)->temp_dir() + "/data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", ((*x)->temp_dir() + "/cache").c_str(), 1);
  if (auto shown = GtkDesktop::open_display(); !shown) {
    ADD_FAILURE() << shown.error().full();
    return nullptr;
  }
  return std::move(*x);
}

std::string unique_id(const char* what) {
  return std::string("com.vantrel.marn.test.") + what + std::to_string(::getpid());
}

// Runs `body` on a thread of its own while the loop runs, then ends the loop.
int run_with(GtkDesktop& gtk, std::function<void()> body) {
  std::thread t;
  const int code = gtk.run([&]() -> std::optional<int> {
    t = std::thread([&] {
      body();
      gtk.quit(0);
    });
    return std::nullopt;
  });
  if (t.joinable()) t.join();
  return code;
}

template <class F>
auto on_main(GtkDesktop& gtk, F f) -> decltype(f()) {
  std::promise<decltype(f())> p;
  auto got = p.get_future();
  EXPECT_TRUE(gtk.post([&] { p.set_value(f()); }));
  return got.get();
}

GtkWindowSpec plain_window(std::string label) {
  GtkWindowSpec spec;
  spec.label = std::move(label);
  spec.title = "Test window";
  spec.width = 300;
  spec.height = 200;
  spec.x = 40;
  spec.y = 40;
  return spec;
}

std::optional<ServedFile> tiny_page(std::string_view) {
  ServedFile f;
  const std::string html = "<!doctype html><title>t</title><p>hello</p>";
  f.body.assign(html.begin(), html.end());
  f.mime = "text/html";
  f.policy = "default-src 'self'";
  return f;
}

GtkDesktopOptions tiny_page_options(const char* what) {
  GtkDesktopOptions options;
  options.app_id = unique_id(what);
  options.serve = tiny_page;
  return options;
}

// A client window's geometry as xwininfo reports it, in X (physical) pixels; with `framed`, grown
// by the frame the window manager put around it (_NET_FRAME_EXTENTS: left, right, top, bottom).
struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};
std::optional<Geometry> geometry_of(Xvfb& x, unsigned long id, bool framed) {
  auto out = x.run({"xwininfo", "-id", std::to_string(id)});
  if (!out) return std::nullopt;
  Geometry g;
  std::istringstream in(*out);
  std::string line;
  int found = 0;
  auto take = [&](const char* key, int& to) {
    if (auto at = line.find(key); at != std::string::npos) {
      to = std::stoi(line.substr(at + std::strlen(key)));
      ++found;
    }
  };
  while (std::getline(in, line)) {
    take("Absolute upper-left X:", g.x);
    take("Absolute upper-left Y:", g.y);
    take("Width:", g.width);
    take("Height:", g.height);
  }
  if (found < 4) return std::nullopt;
  if (!framed) return g;
  auto extents = x.run({"xprop", "-id", std::to_string(id), "_NET_FRAME_EXTENTS"});
  if (!extents) return std::nullopt;
  int l = 0, r = 0, t = 0, b = 0;
  const auto eq = extents->find('=');
  if (eq == std::string::npos ||
      std::sscanf(extents->c_str() + eq + 1, " %d, %d, %d, %d", &l, &r, &t, &b) != 4) {
    return std::nullopt;
  }
  return Geometry{g.x - l, g.y - t, g.width + l + r, g.height + t + b};
}

TEST(GtkDesktopWindows, FactsAreTheFramedRectangleInPhysicalPixels) {
  auto x = open_desktop(2);
  ASSERT_TRUE(x);
  GtkDesktop gtk(tiny_page_options("facts"));
  run_with(gtk, [&] {
    ASSERT_TRUE(on_main(gtk, [&] { return gtk.create_window(plain_window("main")).ok(); }));
    ASSERT_TRUE(Xvfb::wait_until([&] {
      auto s = gtk.window_state("main");
      return s && s->visible && s->width.has_value();
    }, 10s));
    // The frame adds openbox's border and title bar to the content; size the content so that
    // the framed window is 400 x 680 points at (100, 50).
    const unsigned long id = *on_main(gtk, [&] { return gtk.x11_window_id("main"); });
    auto content = geometry_of(*x, id, false);
    ASSERT_TRUE(content);
    auto frame = geometry_of(*x, id, true);
    ASSERT_TRUE(frame);
    const int extra_w = (frame->width - content->width) / 2, extra_h = (frame->height - content->height) / 2;
    ASSERT_TRUE(on_main(gtk, [&] {
      return gtk.set_window_rect("main", 100, 50, 400 - extra_w, 680 - extra_h).ok();
    }));
    // At scale 2 a frame of an odd pixel count can't be sized to the exact points asked for:
    // the position is exact, the size within a pixel.
    const bool placed = Xvfb::wait_until([&] {
      auto s = gtk.window_state("main");
      return s && s->x == 200 && s->y == 100 && s->width && s->height &&
             std::abs(static_cast<int>(*s->width) - 800) <= 1 && std::abs(static_cast<int>(*s->height) - 1360) <= 1;
    }, 10s);
    auto s = gtk.window_state("main");
    ASSERT_TRUE(s);
    EXPECT_TRUE(placed) << *s->x << "," << *s->y << " " << *s->width << "x" << *s->height;
    EXPECT_EQ(s->scale, 2);
    EXPECT_FALSE(s->minimized);
    // The window system agrees.
    auto now = geometry_of(*x, id, true);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->x, *s->x);
    EXPECT_EQ(now->y, *s->y);
    EXPECT_EQ(now->width, static_cast<int>(*s->width));
    EXPECT_EQ(now->height, static_cast<int>(*s->height));
  });
}

TEST(GtkDesktopWindows, HiddenMinimizedAndFocusElsewhereShowInTheFacts) {
  auto x = open_desktop(2);
  ASSERT_TRUE(x);
  GtkDesktop gtk(tiny_page_options("states"));
  run_with(gtk, [&] {
    ASSERT_TRUE(on_main(gtk, [&] { return gtk.create_window(plain_window("main")).ok(); }));
    ASSERT_TRUE(Xvfb::wait_until([&] {
      auto s = gtk.window_state("main");
      return s && s->visible && s->focused;
    }, 10s)) << "a new window takes the focus";
    EXPECT_FALSE(gtk.window_state("nothing"));

    // Focus in another program's window.
    auto term = x->spawn({"xterm", "-T", "other", "-geometry", "40x10+600+600"});
    ASSERT_TRUE(term);
    ASSERT_TRUE(Xvfb::wait_until([&] {
      auto found = x->run({"xdotool", "search", "--name", "^other$"});
      if (!found || found->empty()) return false;
      (void)x->run({"xdotool", "windowactivate", found->substr(0, found->find('\n'))});
      auto s = gtk.window_state("main");
      return s && !s->focused;
    }, 10s)) << "focus in an xterm";

    // Minimized by the window manager.
    const unsigned long id = *on_main(gtk, [&] { return gtk.x11_window_id("main"); });
    ASSERT_TRUE(x->run({"xdotool", "windowminimize", std::to_string(id)}));
    EXPECT_TRUE(Xvfb::wait_until([&] {
      auto s = gtk.window_state("main");
      return s && s->minimized;
    }, 10s));
    ASSERT_TRUE(on_main(gtk, [&] { return gtk.unminimize_window("main").ok(); }));
    ASSERT_TRUE(on_main(gtk, [&] { return gtk.show_window("main").ok(); }));
    EXPECT_TRUE(Xvfb::wait_until([&] {
      auto s = gtk.window_state("main");
      return s && s->visible && !s->minimized;
    }, 10s));

    // Hidden: known to be hidden at once, not only when the unmap arrives.
    ASSERT_TRUE(on_main(gtk, [&] { return gtk.hide_window("main").ok(); }));
    auto s = gtk.window_state("main");
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->visible);

    // Closing by the window manager (alt+F4) hides; the window lives on.
    ASSERT_TRUE(on_main(gtk, [&] { return gtk.show_window("main").ok(); }));
    ASSERT_TRUE(Xvfb::wait_until([&] { return gtk.window_state("main")->visible; }, 10s));
    // On a loaded machine the window manager can take the key before it has made the window
    // active again (and close the xterm instead): activate and press again until it is hidden.
    EXPECT_TRUE(Xvfb::wait_until([&] {
      if (!gtk.window_state("main")->visible) return true;
      (void)x->run({"xdotool", "windowactivate", "--sync", std::to_string(id), "key", "alt+F4"});
      return Xvfb::wait_until([&] { return !gtk.window_state("main")->visible; }, 3s);
    }, 30s));
    EXPECT_TRUE(on_main(gtk, [&] { return gtk.window_exists("main"); }));
  });
}

TEST(GtkDesktopJobs, InlineOnMainInOrderPerThreadAndRefusedAfterTheLoop) {
  auto x = open_desktop(1);
  ASSERT_TRUE(x);
  GtkDesktopOptions options;
  options.app_id = unique_id("jobs");
  GtkDesktop gtk(std::move(options));
  std::mutex mu;
  std::map<int, std::vector<int>> seen;
  std::atomic<int> wrong_thread{0};
  run_with(gtk, [&] {
    bool ran_inline = on_main(gtk, [&] {
      bool ran = false;
      EXPECT_TRUE(gtk.post([&] { ran = true; }));
      return ran;
    });
    EXPECT_TRUE(ran_inline);
    EXPECT_FALSE(gtk.on_main_thread());

    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; i < 1000; ++i) {
          EXPECT_TRUE(gtk.post([&, t, i] {
            if (!gtk.on_main_thread()) ++wrong_thread;
            std::lock_guard lock(mu);
            seen[t].push_back(i);
          }));
        }
      });
    }
    for (auto& s : senders) s.join();
    on_main(gtk, [] { return 0; });  // behind every job posted before it
  });
  for (int t = 0; t < 4; ++t) {
    ASSERT_EQ(seen[t].size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(seen[t][i], i);
  }
  EXPECT_EQ(wrong_thread, 0);
  bool ran = false;
  EXPECT_FALSE(gtk.post([&] { ran = true; }));
  std::thread([&] { EXPECT_FALSE(gtk.post([&] { ran = true; })); }).join();
  EXPECT_FALSE(ran);
}

// A page with an inline script (which the policy blocks), its own script file (which runs), and
// a data: image. The script reports through the bridge.
constexpr const char* kIndex = R"(<!doctype html><html><head><meta charset="utf-8">
<script src="page.js?v=1#top"></script></head><body>
<script>window.marn.invoke('inline-ran', {});</script>
<img id="dot" src="data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==">
</body></html>)";

constexpr const char* kPageJs = R"(window.addEventListener('load', async () => {
  const img = document.getElementById('dot');
  await marn.invoke('report', {image: img.complete && img.naturalWidth === 1});
  const missing = await fetch('missing.txt');
  await marn.invoke('report', {missing: missing.status});
  await marn.invoke('report', {echo: await marn.invoke('echo', {text: 'hi'})});
  try { await marn.invoke('refuse', {}); } catch (e) {
    await marn.invoke('report', {rejected: e, type: typeof e});
  }
  try { await marn.invoke('unknown', {}); } catch (e) { await marn.invoke('report', {unknown: e}); }
  await marn.invoke('bytes', new Uint8Array([0, 255, 10]));
  await marn.listen('news', (p) => marn.invoke('got', p));
  await marn.listen('go', (url) => { location.href = url; });
  await marn.listen('frame', (url) => {
    const f = document.createElement('iframe');
    f.src = url;
    document.body.appendChild(f);
  });
  await marn.invoke('listening', {});
});
)";

struct Calls {
  std::mutex mu;
  std::vector<PageMessage> got;
  std::vector<std::string> paths;
  bool has(const std::string& name) {
    std::lock_guard lock(mu);
    for (auto& m : got)
      if (m.name == name) return true;
    return false;
  }
  std::optional<nlohmann::json> payload(const std::string& name, const std::string& key = {}) {
    std::lock_guard lock(mu);
    for (auto& m : got) {
      if (m.name != name) continue;
      auto* j = std::get_if<nlohmann::json>(&m.payload);
      if (!j) continue;
      if (key.empty()) return *j;
      if (j->contains(key)) return (*j)[key];
    }
    return std::nullopt;
  }
};

TEST(GtkDesktopPages, TheBridgeTheSchemeAndTheLock) {
  auto x = open_desktop(1);
  ASSERT_TRUE(x);
  // A loopback page the view must not reach.
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(server, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string loopback = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";

  Calls calls;
  GtkDesktop* gtk_ptr = nullptr;
  GtkDesktopOptions options;
  options.app_id = unique_id("pages");
  options.bridge_script = page_bridge_script();
  options.serve = [&](std::string_view path) -> std::optional<ServedFile> {
    {
      std::lock_guard lock(calls.mu);
      calls.paths.emplace_back(path);
    }
    ServedFile f;
    std::string body;
    if (path == "/index.html") {
      body = kIndex;
      f.mime = "text/html";
    } else if (path == "/page.js") {
      body = kPageJs;
      f.mime = "text/javascript";
    } else {
      return std::nullopt;
    }
    f.body.assign(body.begin(), body.end());
    f.policy = "default-src 'self'; img-src 'self' data:; script-src 'self'";
    return f;
  };
  options.on_message = [&](PageMessage m) {
    if (m.name == "plugin:event|listen") {
      const auto& args = std::get<nlohmann::json>(m.payload);
      m.respond(nlohmann::ordered_json(gtk_ptr->add_listener(m.window, args["event"].get<std::string>())));
    } else if (m.name == "echo") {
      m.respond(nlohmann::ordered_json(std::get<nlohmann::json>(m.payload)));
    } else if (m.name == "refuse") {
      // Answered from another thread, as an async command does.
      std::thread([r = m.respond] { r(std::string("no such luck")); }).detach();
    } else if (m.name == "unknown") {
      m.respond(std::string("Command unknown not found"));
    } else {
      m.respond(nlohmann::ordered_json(nullptr));
    }
    std::lock_guard lock(calls.mu);
    calls.got.push_back(std::move(m));
  };
  GtkDesktop gtk(std::move(options));
  gtk_ptr = &gtk;
  run_with(gtk, [&] {
    ASSERT_TRUE(on_main(gtk, [&] { return gtk.create_window(plain_window("main")).ok(); }));
    ASSERT_TRUE(Xvfb::wait_until([&] { return calls.has("listening"); }, 30s));

    EXPECT_EQ(calls.payload("report", "image"), nlohmann::json(true)) << "a data: image loads";
    EXPECT_EQ(calls.payload("report", "missing"), nlohmann::json(404));
    EXPECT_EQ(calls.payload("report", "echo"), nlohmann::json({{"text", "hi"}}));
    EXPECT_EQ(calls.payload("report", "rejected"), nlohmann::json("no such luck"));
    EXPECT_EQ(calls.payload("report", "type"), nlohmann::json("string"));
    EXPECT_EQ(calls.payload("report", "unknown"), nlohmann::json("Command unknown not found"));
    EXPECT_FALSE(calls.has("inline-ran")) << "the policy blocks inline scripts";
    {
      std::lock_guard lock(calls.mu);
      for (auto& m : calls.got) {
        EXPECT_EQ(m.window, "main");
        EXPECT_EQ(m.page_uri, "marn://app/index.html");
        if (m.name == "bytes") {
          auto* b = std::get_if<PageBytes>(&m.payload);
          ASSERT_TRUE(b);
          EXPECT_EQ(b->bytes, std::string("\0\xff\n", 3));
        }
      }
      // Query and fragment never reach the table.
      EXPECT_NE(std::find(calls.paths.begin(), calls.paths.end(), "/page.js"), calls.paths.end());
      for (auto& p : calls.paths) EXPECT_EQ(p.find_first_of("?#"), std::string::npos) << p;
    }

    // Text that would end a script or a string arrives as it was sent.
    const nlohmann::json tricky = {{"text", "</script>'\"\u2028\u2029 done"}, {"n", 7}};
    gtk.emit("nobody-listens", tricky);
    gtk.emit("news", tricky);
    ASSERT_TRUE(Xvfb::wait_until([&] { return calls.has("got"); }, 10s));
    EXPECT_EQ(calls.payload("got"), tricky);

    // Neither a frame of another page nor a navigation elsewhere loads; the page stays.
    gtk.emit("frame", loopback + "frame");
    gtk.emit("go", loopback);
    EXPECT_TRUE(testing::stays_for(
        1500ms, [&] { return on_main(gtk, [&] { return gtk.page_uri("main"); }) == "marn://app/index.html"; }, 50ms));
    EXPECT_EQ(on_main(gtk, [&] { return gtk.page_uri("main"); }), "marn://app/index.html");
    const int peer = ::accept(server, nullptr, nullptr);
    EXPECT_LT(peer, 0) << "the view reached " << loopback;
    if (peer >= 0) ::close(peer);
  });
  ::close(server);
}

}  // namespace
}  // namespace marn

#include "shell/run_app.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/app/data_dir.hpp"
#include "core/base/async/deadline.hpp"
#include "core/base/async/runtime.hpp"
#include "platform/linux/gtk_desktop.hpp"
#include "shell/context/app_context.hpp"
#include "shell/gtk_shell_desktop.hpp"
#include "shell/setup.hpp"

// Set by the build: test builds let WebKitWebDriver drive the app; release builds don't.
#ifndef MARN_AUTOMATION
#define MARN_AUTOMATION 0
#endif

namespace marn {
namespace {

constexpr bool kAutomationBuild = MARN_AUTOMATION != 0;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// The lock file of the primary instance, held for its whole life. Two processes on different
// session buses (or none) would otherwise both run on one zoza.json and one credential.
class InstanceLock {
 public:
  ~InstanceLock() { release(); }
  // False when another process holds it; an error when it can't be made.
  Result<bool> take(const std::filesystem::path& data_dir) {
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec) return Error("creating " + data_dir.string(), code_error(ec));
    ::chmod(data_dir.c_str(), 0700);
    const std::string path = (data_dir / "instance.lock").string();
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return Error("opening " + path, errno_error(errno));
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd_);
      fd_ = -1;
      if (err == EWOULDBLOCK) return false;
      return Error("locking " + path, errno_error(err));
    }
    return true;
  }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

bool wants_automation(int argc, char** argv) {
  if (!kAutomationBuild) return false;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--automation") return true;
  return false;
}

const WindowSettings* main_settings(const AppConfig& config) {
  for (const WindowSettings& w : config.app.windows)
    if (w.label == "main") return &w;
  return nullptr;
}

}  // namespace

int run_app(int argc, char** argv) {
  auto built = build_context_on_thread(embedded_asset_table(), [](AssetTable table) {
    return build_app_context(table, page_bridge_script());
  });
  if (!built) {
    say("vantrel-marn: " + built.error().full());
    return 1;
  }
  AppContext context = std::move(*built);
  context.assets->setup();
  if (auto shown = GtkDesktop::open_display(); !shown) {
    say("error while running Vantrel Marn: " + shown.error().full());
    return 1;
  }
  const std::string policy = context.config.app.security.csp.value_or("");

  App* app_ptr = nullptr;
  InstanceLock lock;
  GtkDesktopOptions options;
  options.app_id = context.config.identifier;
  options.args.assign(argv, argv + argc);
  options.automation = wants_automation(argc, argv);
  options.developer_extras = build_settings::kTestBuild;
  options.bridge_script = context.global_scripts && !context.global_scripts->empty()
                              ? context.global_scripts->front()
                              : page_bridge_script();
  options.serve = [&](std::string_view path) { return serve_asset(*context.assets, policy, path); };
  GtkDesktop* gtk_ptr = nullptr;
  options.on_message = [&](PageMessage message) {
    if (app_ptr) route_page_message(*app_ptr, *gtk_ptr, context.access.grants, std::move(message));
  };
  options.on_activate_again = [&] {
    if (!app_ptr) return;
    (void)app_ptr->desktop.unminimize_window("main");
    (void)app_ptr->desktop.show_window("main");
    (void)app_ptr->desktop.focus_window("main");
  };
  options.wind_up = [&] {
    if (app_ptr) wind_up(*app_ptr);
  };
  options.before_exec = [&] { lock.release(); };

  GtkDesktop gtk(std::move(options));
  gtk_ptr = &gtk;
  GtkShellDesktop desktop(gtk);
  int status = 0;
  {
    Runtime runtime;
    App app(desktop, runtime);
    app_ptr = &app;
    status = gtk.run([&]() -> std::optional<int> {
      auto data_dir = resolve_app_data_dir(context.config.identifier);
      if (!data_dir) {
        say("vantrel-marn: " + data_dir.error().full());
        return 1;
      }
      auto locked = lock.take(*data_dir);
      if (!locked) {
        say("vantrel-marn: " + locked.error().full());
        return 1;
      }
      if (!*locked) {
        say("vantrel-marn: Vantrel Marn is already running");
        return 1;
      }
      const WindowSettings* main = main_settings(context.config);
      if (main) {
        WindowSettings hidden = *main;
        hidden.visible = false;  // mapped after setup, and only when not linked
        if (auto made = desktop.create_window(hidden); !made) {
          say("vantrel-marn: " + made.error().full());
          return 1;
        }
      }
      if (auto ready = setup(app); !ready) {
        say("vantrel-marn: " + ready.error().full());
        return 1;
      }
      const auto state = app.try_app_state();
      const bool linked = state && state->core && current_pairing(*state->core).has_value();
      if (main && !linked) (void)desktop.show_window("main");
      return std::nullopt;
    });
    app_ptr = nullptr;
    install_main_thread_dispatcher(nullptr);
    runtime.shutdown(deadline(std::chrono::seconds(5)));
  }
  return status;
}

}  // namespace marn

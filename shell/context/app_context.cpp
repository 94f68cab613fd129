#include "shell/context/app_context.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <variant>

#include <pthread.h>

#include <fmt/format.h>

#include "shell/context/icons.hpp"

namespace marn {

AppContext build_app_context(AssetTable assets, std::string bridge_script) {
  AppContext c;
  c.config = build_app_config();
  c.assets = std::make_unique<EmbeddedAssets>(assets);
  auto version = parse_semver(build_settings::kVersion);
  if (!version) throw std::runtime_error(version.error().full());
  c.identity = AppIdentity{std::string(kProductName), std::move(version).value(), "", kAppDescription, kPackageName};
  c.access.catalogue = build_permission_catalogue();
  c.access.grants = build_command_grants();
  c.access.global_scope_state = std::make_unique<ScopeState>();
  c.access.own_commands = false;
  c.default_window_icon = IconImage{default_window_icon_rgba(), kWindowIconSide, kWindowIconSide};
  c.pattern = ScriptPattern::brownfield;
  c.global_scripts = std::vector<std::string>{std::move(bridge_script)};
  return c;
}

namespace {

// What the thread hands back: the context, or the text of the fault that ended the builder.
struct ContextSlot {
  AssetTable assets;
  ContextBuilder builder;
  std::variant<std::monostate, AppContext, std::string> result;
};

void* context_thread_main(void* arg) {
  // The slot outlives the thread: the caller reads it only after joining.
  auto* slot = static_cast<ContextSlot*>(arg);
  pthread_setname_np(pthread_self(), kContextThreadName);
  try {
    slot->result = slot->builder(slot->assets);
  } catch (const std::exception& e) {
    slot->result = std::string(e.what());
  } catch (...) {
    slot->result = std::string("an unknown fault");
  }
  return nullptr;
}

}  // namespace

Result<AppContext> build_context_on_thread(AssetTable assets, ContextBuilder builder) {
  ContextSlot slot{assets, std::move(builder), {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextThreadStack);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, &context_thread_main, &slot);
  pthread_attr_destroy(&attr);
  if (rc != 0) return errno_error("unable to create thread with 8MiB stack", rc);
  // The builder only reads constants and allocates, so it always ends: no limit on the wait.
  pthread_join(thread, nullptr);

  if (auto* fault = std::get_if<std::string>(&slot.result)) {
    const std::string line = fmt::format("vantrel-marn: the generated context failed during its creation: {}\n", *fault);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::get<AppContext>(std::move(slot.result));
}

}  // namespace marn

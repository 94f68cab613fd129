#include "core/app/core.hpp"

#include "core/base/clock.hpp"
#include "core/base/text.hpp"
#include "core/model/zoza_file_io.hpp"
#include "core/base/utf8.hpp"
#include "core/tunnel/stream_table.hpp"

namespace marn {

Services::Services(ActivityLog activity_log, std::shared_ptr<BrowserManager> browser_manager,
                   std::shared_ptr<ScreenControl> screen_control, Settings settings,
                   std::shared_ptr<ZozaStore> file, Durations limits, const WallClock& wall_clock)
    : ZozaHost(std::move(activity_log), std::move(settings), std::move(file), limits, wall_clock),
      WebHost(std::move(browser_manager)),
      ScreenHost(std::move(screen_control)) {}

bool Services::has_screen() const { return screen != nullptr; }

std::optional<BumpReceiver> Services::screen_changes() const {
  if (!screen) return std::nullopt;
  return screen->screen_changed().subscribe();
}

ScreenView Services::view_screen(bool ask) const {
  if (!screen) return ScreenView{};
  return screen_view(*screen, ask);
}

void Services::end_screen(const std::string& reason) const {
  if (screen) end_screen_session(*screen, reason);
}

std::optional<OpenRefusal> Services::check_screen_open(const Settings& settings, std::uint64_t now_ms) const {
  return screen_open_check(settings, now_ms);
}

void Services::apply_settings_effects(const Settings& settings) {
  const bool paused = is_paused(settings, clock.now_ms());
  if (screen) screen->set_auto_hand_back_ms(auto_hand_back_ms_of(settings));
  if (paused || !settings.tiers.commands) oversight.stop_all_work();
}

Task<void> Services::close_browser() {
  if (browser) co_await browser->close();
}

Core::Core(std::filesystem::path dir, std::string name, std::shared_ptr<CredentialStore> store,
           std::shared_ptr<ZozaStore> zoza_file, std::shared_ptr<Services> shared, CoreEnvironment env)
    : data_dir(std::move(dir)),
      device_name(std::move(name)),
      credentials(std::move(store)),
      file(std::move(zoza_file)),
      services(std::move(shared)),
      environment(std::move(env)) {}

Result<std::shared_ptr<Core>> open_core(const std::filesystem::path& data_dir,
                                        std::shared_ptr<CredentialStore> credentials,
                                        std::string_view device_name, CorePlatform platform) {
  auto loaded = load_zoza_file(data_dir);
  if (!loaded) return std::move(loaded).error();
  ZozaFile file = std::move(loaded).value();

  const WallClock& clock = *platform.environment.clock;
  ActivityLog activity = ActivityLog::in(data_dir, clock);
  const Durations& limits = platform.environment.durations;
  auto screen =
      std::make_shared<ScreenControl>(activity, data_dir / "screens", std::move(platform.desktop), limits, clock);

  screen->set_auto_hand_back_ms(auto_hand_back_ms_of(file.settings));

  const Settings settings = file.settings;
  auto store = std::make_shared<ZozaStore>(data_dir, std::move(file));
  auto services =
      std::make_shared<Services>(activity, std::move(platform.browser), screen, settings, store, limits, clock);
  return std::make_shared<Core>(data_dir, take_chars(utf8_lossy(device_name), kDeviceNameChars), std::move(credentials),
                                std::move(store), std::move(services), std::move(platform.environment));
}

std::optional<Pairing> current_pairing(const Core& core) {
  return core.read_file([](const ZozaFile& f) { return f.pairing; });
}

std::uint64_t auto_hand_back_ms_of(const Settings& settings) {
  const auto secs = settings.screen_auto_hand_back_secs;
  return secs && *secs != 0 ? std::uint64_t{*secs} * 1000 : 0;
}

}  // namespace marn

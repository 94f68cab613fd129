#include <cstdio>
#include <stdexcept>
#include <string>

#include <pthread.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spng.h>

#include "shell/context/app_config.hpp"
#include "shell/context/app_context.hpp"
#include "shell/context/icons.hpp"

namespace marn {
namespace {

TEST(AppConfig, IsTheBuiltInConfiguration) {
  const AppConfig c = build_app_config();
  EXPECT_FALSE(c.schema.has_value());
  EXPECT_EQ(c.product_name, "Vantrel Marn");
  EXPECT_FALSE(c.main_binary_name.has_value());
  EXPECT_EQ(c.version, "0.4.1");
  EXPECT_EQ(c.identifier, "com.vantrel.marn");

  ASSERT_EQ(c.app.windows.size(), 1u);
  const WindowSettings& main = c.app.windows[0];
  const WindowSettings absent;  // what the reader takes for absent keys
  EXPECT_EQ(main.label, "main");
  EXPECT_TRUE(main.create);
  EXPECT_EQ(main.url, "index.html");
  // The five keys in which "main" differs from an absent key's value.
  EXPECT_EQ(main.title, "Vantrel Marn");
  EXPECT_FALSE(absent.title.has_value());
  EXPECT_EQ(main.width, 400);
  EXPECT_EQ(absent.width, 800);
  EXPECT_EQ(main.height, 680);
  EXPECT_EQ(absent.height, 600);
  EXPECT_EQ(main.min_height, 480);
  EXPECT_FALSE(absent.min_height.has_value());
  EXPECT_TRUE(main.center);
  EXPECT_FALSE(absent.center);
  EXPECT_FALSE(main.min_width || main.max_width || main.max_height || main.x || main.y);
  EXPECT_TRUE(main.resizable && main.closable && main.visible && main.focus && main.decorations);
  EXPECT_FALSE(main.fullscreen || main.always_on_top || main.skip_taskbar || main.transparent);

  const std::string csp = *c.app.security.csp;
  EXPECT_EQ(csp, "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:");
  EXPECT_EQ(csp.size(), 74u);
  EXPECT_EQ(csp.find("script-src"), std::string::npos);  // the served policy adds it with the hashes
  EXPECT_FALSE(c.app.security.dangerous_disable_asset_csp_modification);
  EXPECT_FALSE(c.app.security.asset_protocol.enable);
  EXPECT_TRUE(c.app.security.capabilities.empty());
  EXPECT_EQ(c.build.frontend_dist, "../ui");
  EXPECT_EQ(c.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                      "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"}));

  // Only the updater has plugin settings.
  ASSERT_EQ(c.plugins.size(), 1u);
  const nlohmann::json& updater = c.plugins.at("updater");
  EXPECT_EQ(updater.size(), 3u);
  EXPECT_EQ(updater["pubkey"], std::string(kUpdaterPublicKey));
  EXPECT_EQ(updater["requireSignedVersion"], true);
  EXPECT_EQ(updater["windows"], nlohmann::json::parse(R"({"installMode":"passive"})"));
  // A test build always has its throw-away key, so updates are on in it.
  EXPECT_EQ(kUpdatesOn, !kUpdaterPublicKey.empty());
  if (build_settings::kTestBuild) {
    EXPECT_TRUE(kUpdatesOn);
  }
}

TEST(AppContext, IsAssembledFromTheBuiltInParts) {
  const AppContext c = build_app_context(embedded_asset_table(), "window.bridge = 1;");
  EXPECT_EQ(c.config.identifier, "com.vantrel.marn");
  ASSERT_NE(c.assets, nullptr);
  EXPECT_EQ(c.assets->iterate().size(), 6u);
  EXPECT_TRUE(c.assets->get("/index.html").has_value());

  ASSERT_TRUE(c.default_window_icon.has_value());
  EXPECT_EQ(c.default_window_icon->width, 32u);
  EXPECT_EQ(c.default_window_icon->height, 32u);
  EXPECT_EQ(c.default_window_icon->rgba.size(), 4096u);
  EXPECT_EQ(c.default_window_icon->rgba.data(), default_window_icon_rgba().data());  // lent, not copied
  EXPECT_FALSE(c.app_icon.has_value());
  EXPECT_FALSE(c.tray_icon.has_value());

  EXPECT_EQ(c.identity.product_name, "Vantrel Marn");
  EXPECT_EQ(c.identity.version.text(), "0.4.1");
  EXPECT_EQ(c.identity.version.major, 0u);
  EXPECT_EQ(c.identity.version.minor, 4u);
  EXPECT_EQ(c.identity.version.patch, 1u);
  EXPECT_EQ(c.identity.authors, "");
  EXPECT_EQ(c.identity.description, "Vantrel Marn: lets your Vantrel box use this computer, on your terms");
  EXPECT_EQ(c.identity.description.size(), 68u);
  EXPECT_EQ(c.identity.package_name, "vantrel-marn");

  EXPECT_EQ(c.pattern, ScriptPattern::brownfield);
  EXPECT_EQ(c.access.catalogue.size(), 15u);
  EXPECT_EQ(c.access.grants.allowed.size(), 2u);
  EXPECT_TRUE(c.access.scope_states.empty());
  EXPECT_NE(c.access.global_scope_state, nullptr);
  EXPECT_FALSE(c.access.own_commands);
  EXPECT_EQ(c.global_scripts, std::vector<std::string>{"window.bridge = 1;"});  // no plugin scripts
}

// Counts pixels by kind, so a picture of nothing or of a square can't pass for the artwork.
struct Coverage {
  int clear = 0, opaque = 0, black_only = 1;
};
Coverage coverage(std::span<const std::uint8_t> rgba) {
  Coverage c;
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    if (rgba[i + 3] == 0) ++c.clear;
    if (rgba[i + 3] == 255) ++c.opaque;
    if (rgba[i + 3] != 0 && (rgba[i] | rgba[i + 1] | rgba[i + 2]) != 0) c.black_only = 0;
  }
  return c;
}

TEST(AppIcons, AreMadeFromTheLogo) {
  const auto icon = default_window_icon_rgba();
  const Coverage ic = coverage(icon);
  EXPECT_GT(ic.opaque, 60);
  EXPECT_GT(ic.clear, 300);
  EXPECT_EQ(ic.black_only, 0);  // the artwork's colours
  EXPECT_EQ(icon[3], 0);        // the corner is transparent

  const auto png = tray_glyph_png();
  spng_ctx* ctx = spng_ctx_new(0);
  ASSERT_EQ(spng_set_png_buffer(ctx, png.data(), png.size()), 0);
  spng_ihdr ihdr{};
  ASSERT_EQ(spng_get_ihdr(ctx, &ihdr), 0);
  EXPECT_EQ(ihdr.width, 44u);
  EXPECT_EQ(ihdr.height, 44u);
  EXPECT_EQ(ihdr.color_type, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
  std::vector<std::uint8_t> pixels(44 * 44 * 4);
  ASSERT_EQ(spng_decode_image(ctx, pixels.data(), pixels.size(), SPNG_FMT_RGBA8, 0), 0);
  spng_ctx_free(ctx);
  const Coverage tc = coverage(pixels);
  EXPECT_EQ(tc.black_only, 1);  // a black figure
  EXPECT_GT(tc.opaque, 100);
  EXPECT_GT(tc.clear, 800);     // on a transparent ground
}

TEST(ContextThread, RunsTheBuilderOnAnEightMebibyteStack) {
  std::size_t stack = 0;
  char name[16] = {};
  const auto built = build_context_on_thread(embedded_asset_table(), [&](AssetTable table) {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    pthread_getname_np(pthread_self(), name, sizeof name);
    return build_app_context(table, "bridge");
  });
  ASSERT_TRUE(built.ok());
  EXPECT_EQ(stack, 8388608u);
  EXPECT_STREQ(name, "marn-context");
  EXPECT_EQ(built->identity.package_name, "vantrel-marn");
}

TEST(ContextThreadDeathTest, AFailingBuilderEndsTheProcessWith101AndOneLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto start = [] {
    [[maybe_unused]] auto built = build_context_on_thread(embedded_asset_table(), [](AssetTable) -> AppContext {
      throw std::runtime_error("the catalogue ran out of memory");
    });
    // Stands for the event loop and the first window, which must never come.
    std::fputs("window shown\n", stderr);
    std::exit(0);
  };
  EXPECT_EXIT(start(), ::testing::ExitedWithCode(101),
              "^vantrel-marn: the generated context failed during its creation: the catalogue ran out of memory\n$");
}

}  // namespace
}  // namespace marn

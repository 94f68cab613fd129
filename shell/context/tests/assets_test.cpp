#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"
#include "shell/context/asset_table.hpp"
#include "shell/context/assets.hpp"
#include "shell/context/tests/run_command.hpp"

namespace marn {
namespace {

std::filesystem::path source_dir() {
  const char* dir = std::getenv("MARN_SOURCE_DIR");
  return dir != nullptr ? dir : ".";
}

using testing::read_file;
using testing::run_output;

std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

constexpr const char* kStoredOrder[] = {"/overlay.html", "/index.html", "/vantrel-logo.svg",
                                        "/style.css",    "/overlay.js", "/app.js"};

TEST(EmbeddedAssets, GetGivesEachFileOfUiByteForByte) {
  EmbeddedAssets assets(embedded_asset_table());
  for (const char* key : kStoredOrder) {
    SCOPED_TRACE(key);
    const auto got = assets.get(key);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(as_text(*got), read_file(source_dir() / "ui" / (key + 1)));
  }
}

TEST(EmbeddedAssets, IterateGivesTheSixInStoredOrderStillCompressed) {
  EmbeddedAssets assets(embedded_asset_table());
  const auto entries = assets.iterate();
  ASSERT_EQ(entries.size(), std::size(kStoredOrder));
  testing::TempDir tmp;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(kStoredOrder[i]);
    EXPECT_EQ(entries[i].key, kStoredOrder[i]);
    const std::string raw = read_file(source_dir() / "ui" / (kStoredOrder[i] + 1));
    EXPECT_LT(entries[i].bytes.size(), raw.size());
    // An independent decoder reads the stored bytes.
    const auto stored = tmp.path() / "stored.br";
    std::ofstream(stored, std::ios::binary)
        .write(reinterpret_cast<const char*>(entries[i].bytes.data()), static_cast<std::streamsize>(entries[i].bytes.size()));
    EXPECT_EQ(run_output("brotli -d -c " + stored.string()), raw);
  }
}

TEST(EmbeddedAssets, GlobalHashesAreTheScriptsSha256) {
  const AssetTable table = embedded_asset_table();
  ASSERT_EQ(table.global_hashes.size(), 2u);
  const char* scripts[] = {"overlay.js", "app.js"};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(scripts[i]);
    std::string b64 =
        run_output("openssl dgst -sha256 -binary " + (source_dir() / "ui" / scripts[i]).string() + " | base64");
    while (!b64.empty() && b64.back() == '\n') b64.pop_back();
    EXPECT_EQ(table.global_hashes[i], "'sha256-" + b64 + "'");
    EXPECT_EQ(table.global_hashes[i].size(), 53u);
  }
}

TEST(EmbeddedAssets, LookupIsByExactKeyOnly) {
  EmbeddedAssets assets(embedded_asset_table());
  struct Case {
    const char* name;
    std::string key;
    bool found;
  };
  const Case cases[] = {
      {"the settings page", "/index.html", true},
      {"no leading slash", "index.html", false},   // keys are paths from the folder's root
      {"other letter case", "/INDEX.html", false},  // byte for byte
      {"with a query", "/index.html?x", false},     // the shell strips queries, not the table
      {"empty", "", false},
      {"a file not embedded", "/missing.js", false},
      {"a trailing NUL", std::string("/app.js\0", 8), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(assets.get(c.key).has_value(), c.found);
  }
  EXPECT_EQ(as_text(*assets.get("/index.html")), read_file(source_dir() / "ui" / "index.html"));
}

TEST(EmbeddedAssets, ScriptHashesAreTheGlobalTwoForEveryPage) {
  EmbeddedAssets assets(embedded_asset_table());
  const auto global = embedded_asset_table().global_hashes;
  const std::vector<std::string_view> expected(global.begin(), global.end());
  for (const char* page : {"/index.html", "/overlay.html", "/style.css", "/nothing"}) {
    SCOPED_TRACE(page);
    EXPECT_EQ(assets.script_hashes(page), expected);
  }
}

TEST(EmbeddedAssets, PagePolicyAddsTheHashesToTheConfiguredPolicy) {
  EmbeddedAssets assets(embedded_asset_table());
  const auto h = embedded_asset_table().global_hashes;
  EXPECT_EQ(page_policy("default-src 'self'", assets, "/index.html"),
            "default-src 'self'; script-src 'self' " + std::string(h[0]) + " " + std::string(h[1]));
}

// A table of the test's own, with bytes the generator would never make.
constexpr std::uint8_t kHello[] = {0x0f, 0x02, 0x80, 0x68, 0x65, 0x6c, 0x6c, 0x6f, 0x03};  // "hello"
constexpr std::uint8_t kHelloTrailing[] = {0x0f, 0x02, 0x80, 0x68, 0x65, 0x6c, 0x6c, 0x6f, 0x03, 0x00};
constexpr std::uint8_t kHelloCut[] = {0x0f, 0x02, 0x80, 0x68, 0x65, 0x6c};
constexpr std::uint8_t kBadHeader[] = {0xff, 0xff, 0xff, 0xff, 0x68, 0x65};
constexpr std::string_view kPageHash[] = {"'sha256-own'"};
constexpr std::string_view kGlobal[] = {"'sha256-a'", "'sha256-b'"};

TEST(EmbeddedAssets, StoredBytesThatDontDecodeGiveNothing) {
  constexpr AssetEntry entries[] = {
      {"/whole", kHello},
      {"/trailing", kHelloTrailing},  // bytes after the stream's end are no part of the file
      {"/cut", kHelloCut},            // a stream cut short
      {"/bad-header", kBadHeader},    // not a Brotli stream
      {"/empty", {}},                 // no stream at all
  };
  constexpr std::array<std::string_view, 5> keys = {"/whole", "/trailing", "/cut", "/bad-header", "/empty"};
  constexpr auto index = make_asset_index(keys);
  constexpr PageScriptHashes pages[] = {{"/whole", kPageHash}};
  constexpr std::array<std::string_view, 1> page_keys = {"/whole"};
  constexpr auto page_index = make_asset_index(page_keys);
  EmbeddedAssets assets(AssetTable{entries, index.lookup(), kGlobal, pages, page_index.lookup()});

  ASSERT_TRUE(assets.get("/whole").has_value());
  EXPECT_EQ(as_text(*assets.get("/whole")), "hello");
  for (const char* key : {"/trailing", "/cut", "/bad-header", "/empty"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(assets.get(key).has_value());
  }
  // A page with a list of its own gets it after the global two.
  EXPECT_EQ(assets.script_hashes("/whole"), (std::vector<std::string_view>{"'sha256-a'", "'sha256-b'", "'sha256-own'"}));
  EXPECT_EQ(assets.script_hashes("/cut"), (std::vector<std::string_view>{"'sha256-a'", "'sha256-b'"}));
}

TEST(EmbeddedAssets, GetGivesANewBufferEveryCall) {
  EmbeddedAssets assets(embedded_asset_table());
  auto first = assets.get("/app.js");
  ASSERT_TRUE(first.has_value());
  (*first)[0] ^= 0xff;
  EXPECT_EQ(as_text(*assets.get("/app.js")), read_file(source_dir() / "ui" / "app.js"));
}

}  // namespace
}  // namespace marn

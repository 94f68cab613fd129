#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/context/asset_table.hpp"

namespace marn {

// What the shell calls to serve the app's pages. One owned object in the app context; every
// operation only reads, so any thread may call it.
class AssetSource {
 public:
  virtual ~AssetSource() = default;
  // Called once when the shell starts serving.
  virtual void setup() = 0;
  // The file under exactly this key, decompressed into a new buffer on every call; nothing when
  // no entry has the key or its stored bytes don't decompress.
  virtual std::optional<std::vector<std::uint8_t>> get(std::string_view key) const = 0;
  // Every entry with its stored (compressed) bytes, in the table's order.
  virtual std::span<const AssetEntry> iterate() const = 0;
  // The global script hashes in their order, then the page's own when the page has a list.
  virtual std::vector<std::string_view> script_hashes(std::string_view page) const = 0;
};

// The asset interface over an AssetTable of static data.
class EmbeddedAssets final : public AssetSource {
 public:
  explicit EmbeddedAssets(AssetTable table) : table_(table) {}

  void setup() override {}
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const override;
  std::span<const AssetEntry> iterate() const override { return table_.entries; }
  std::vector<std::string_view> script_hashes(std::string_view page) const override;

 private:
  AssetTable table_;
};

// The whole Brotli stream decoded, or nothing when it is cut short, corrupt or followed by
// further bytes.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stored);

// The Content-Security-Policy of a served page: the configured policy, then a script-src of the
// app's own files and the page's script hashes. Hashes alone would replace default-src for
// scripts and block the pages' own script files.
std::string page_policy(std::string_view configured, const AssetSource& assets, std::string_view page);

}  // namespace marn

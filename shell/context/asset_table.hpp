#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace marn {

// One embedded web UI file: its key ("/index.html") and its Brotli-compressed content.
struct AssetEntry {
  std::string_view key;
  std::span<const std::uint8_t> bytes;
};

// The inline-script hashes of one page.
struct PageScriptHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

// An exact-key lookup made at compile time: a seed for which the keys' hashes land in distinct
// slots, so a lookup costs one hash and one comparison. kNoEntry marks an empty slot.
struct AssetLookup {
  static constexpr std::uint8_t kNoEntry = 0xff;
  std::uint32_t seed = 0;
  std::span<const std::uint8_t> slots;
};

// FNV-1a over the key, started from the seed, then mixed: FNV's low bits depend only on the
// low bits of its input, so without the mix no seed might separate keys that share them.
constexpr std::uint32_t asset_key_hash(std::string_view key, std::uint32_t seed) {
  std::uint32_t h = 2166136261u ^ seed;
  for (const char c : key) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 16777619u;
  }
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

// The index found for N keys; slots holds the position of the key in each slot.
template <std::size_t N>
struct AssetIndex {
  static constexpr std::size_t kSlots = N == 0 ? 1 : 2 * N;
  std::uint32_t seed = 0;
  std::array<std::uint8_t, kSlots> slots{};

  AssetLookup lookup() const { return AssetLookup{seed, slots}; }
};

// Searches for the first seed that places every key in a slot of its own. Keys must be distinct
// (two equal keys never separate, and the search then fails to compile).
template <std::size_t N>
consteval AssetIndex<N> make_asset_index(const std::array<std::string_view, N>& keys) {
  static_assert(N < AssetLookup::kNoEntry, "too many keys for one index");
  AssetIndex<N> index;
  for (std::uint32_t seed = 0;; ++seed) {
    index.seed = seed;
    index.slots.fill(AssetLookup::kNoEntry);
    bool distinct = true;
    for (std::size_t i = 0; i < N && distinct; ++i) {
      auto& slot = index.slots[asset_key_hash(keys[i], seed) % index.kSlots];
      if (slot != AssetLookup::kNoEntry) distinct = false;
      slot = static_cast<std::uint8_t>(i);
    }
    if (distinct) return index;
  }
}

// The position of the key among the indexed keys, or -1; keys_at(i) gives the i-th key.
template <class KeyAt>
constexpr int find_indexed(const AssetLookup& lookup, std::string_view key, KeyAt keys_at) {
  if (lookup.slots.empty()) return -1;
  const std::uint8_t at = lookup.slots[asset_key_hash(key, lookup.seed) % lookup.slots.size()];
  if (at == AssetLookup::kNoEntry || keys_at(at) != key) return -1;
  return at;
}

// The embedded web UI as the build made it: static data, only referred to. Entries keep the
// order they were given in; both lookups are by exact key, byte for byte.
struct AssetTable {
  std::span<const AssetEntry> entries;
  AssetLookup entry_lookup;
  // The content-security-policy hash sources of the scripts every page may run.
  std::span<const std::string_view> global_hashes;
  std::span<const PageScriptHashes> pages;
  AssetLookup page_lookup;
};

// The table the build made from ui/.
AssetTable embedded_asset_table();

}  // namespace marn

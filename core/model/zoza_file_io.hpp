#pragma once

// Reading, writing and saving zoza.json. Core/model; Core calls it under its state lock.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/error.hpp"
#include "core/model/zoza_file.hpp"

namespace marn {

// {data_dir}/zoza.json into a ZozaFile. A missing file gives the default ZozaFile and creates
// nothing; another read failure gives "reading {path}", content that isn't a valid ZozaFile
// "parsing {path}", each with the lower failure as its cause. Nothing is ever repaired.
Result<ZozaFile> load_zoza_file(const std::filesystem::path& data_dir);

// Writes the whole file through zoza.json.tmp and a rename, both flushed to the disk, so that a
// crash or a power loss leaves the old file or the new one, never a mix or an empty file. The
// file is created 0600, a missing data folder 0700. A failure leaves zoza.json's bytes as they
// were. Takes no lock: every caller holds the state lock from its change until the save returns.
Result<void> save_zoza_file(const std::filesystem::path& data_dir, const ZozaFile& file);

// The text save_zoza_file writes: keys in record order, two-space indents, no final line feed.
// Fails only when a text is not valid UTF-8, which JSON can't hold.
Result<std::string> render_zoza_file(const ZozaFile& file);

// Reads zoza.json's text strictly: one object and only white space after it, no key twice,
// numbers whole and in range, null only where a field may be none, unknown keys skipped. The
// error is the reader's own ("missing field `x`", "duplicate field `x`", "unknown variant ...").
Result<ZozaFile> parse_zoza_file(std::string_view text);

}  // namespace marn

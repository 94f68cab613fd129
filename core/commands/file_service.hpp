#pragma once

// The file service: one stream of kind files carries one request of the box, which copies a
// file from this computer (pull), lists a folder (list), copies a file to it (push) or deletes a
// file or folder (delete); the service answers and ends the stream.
//
// Paths are resolved and matched against the allowed folders of a settings copy taken when the
// request is read. Inside an allowed folder reading, listing and writing need no question and a
// delete asks by the folder's ask mode; anything outside every folder asks the person each time.
// After a question the path is located again, and a request whose answer changed is refused.
// Every file-system call runs on the blocking pool, through a handle of the folder that holds the
// path (safe_fs.hpp), so a link swapped in after the check can't lead anywhere else. Every
// finished or refused request is written to the activity log.
//
// Runs as the stream's own task on the runtime; the pool is the runtime's and outlives it.
//
//   ServeStream serve = [&pool](StreamTask task) { return serve_file(std::move(task), pool); };

#include <cstddef>
#include <cstdint>

#include "core/base/async/blocking.hpp"
#include "core/base/async/task.hpp"
#include "core/tunnel/stream_task.hpp"

namespace marn {

// The largest file that moves either way: 1 GiB, exactly that included.
constexpr std::uint64_t kMaxFileBytes = 1073741824;
// The most entries one list reply holds.
constexpr std::size_t kMaxListEntries = 2000;
// A pull reads and sends at most this much at a time.
constexpr std::size_t kPullReadBytes = 65536;

// Serves one files stream from OPEN_OK to its end.
Task<void> serve_file(StreamTask task, BlockingPool& pool);

}  // namespace marn

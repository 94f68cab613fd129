#pragma once

// Publishing where the zoza stands. The supervisor and the connection replace the state part of
// the status; the stream table replaces the counts (stream_table.hpp). Any thread.

#include "core/tunnel/zoza_host.hpp"

namespace marn {

// Replaces the state part of the zoza status and wakes every watcher, even when the state is the
// same as before (the shell reads it again either way).
void publish_zoza_status(const ZozaHost& services, ZozaState state);

}  // namespace marn

#pragma once

// A sample question shared by the commands' tests.

#include <string>
#include <utility>

#include "core/commands/oversight.hpp"

namespace marn::testing {

// A question as the exec service would ask it about `make test` in /w/p, titled `title`.
inline PendingApproval sample_question(std::string title) {
  PendingApproval q;
  q.kind = "run";
  q.title = std::move(title);
  q.detail = "make test";
  q.by = "yeb";
  q.folder = "/w/p";
  q.note = "If you allow it, Yeb won't ask again for make in p.";
  return q;
}

}  // namespace marn::testing

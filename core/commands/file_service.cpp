#include "core/commands/file_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/base/async/oneshot.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/commands/ask_person.hpp"
#include "core/commands/folders.hpp"
#include "core/commands/safe_fs.hpp"
#include "core/commands/service_stream.hpp"
#include "core/model/activity_log.hpp"
#include "core/commands/commands_host.hpp"

namespace marn {

namespace {

using nlohmann::json;

constexpr std::string_view kWaitingText = "waiting for the person at the computer to allow it";
constexpr std::string_view kOutsideRefusal =
    "outside the folders you allowed in Vantrel Marn, and not allowed on the computer";
constexpr std::string_view kInsideRefusal = "not allowed on the computer (the person said no, or didn't answer)";
constexpr std::string_view kLostJob = "background task failed";

// Runs `fn` (which gives a Result) on the pool; a job the pool dropped is a failure of its own.
template <class F>
auto on_pool(BlockingPool& pool, F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  std::optional<R> out;
  try {
    out.emplace(co_await run_blocking(pool, std::move(fn)));
  } catch (const BlockingWorkDropped&) {
  }
  if (!out) co_return R(Error(std::string(kLostJob)));
  co_return std::move(*out);
}

// Prefixes the system's text with what was being done: "can't read it: {}".
Error failed(std::string_view what, const Error& cause) { return Error(std::string(what) + ": " + cause.text); }

std::string_view verb_of(std::string_view op) {
  if (op == "pull") return "copy (read)";
  if (op == "push") return "write";
  if (op == "list") return "list";
  return "delete";
}

// Where the operation runs: the located path, the folder that holds it (as stored and made
// canonical), and the handle every lookup goes through.
struct Place {
  std::string path;
  std::optional<AllowedFolder> folder;
  std::optional<std::string> folder_canonical;
};

// One request of the stream, with what every refusal needs.
struct FileRequest {
  std::shared_ptr<ZozaHost> services;
  BlockingPool& pool;
  ServiceStream& stream;
  std::string by;
  std::string op;
};

using OpResult = Result<std::optional<std::uint64_t>>;

Task<void> record(FileRequest& r, ActivityEvent event) {
  auto work = [log = r.services->activity, event = std::move(event)]() mutable -> Result<void> {
    record_activity(log, std::move(event));
    return Ok{};
  };
  (void)co_await on_pool(r.pool, std::move(work));
}

Task<void> refuse_file_request(FileRequest& r, std::string path, std::string message) {
  activity::File event;
  event.action = "refused";
  event.path = std::move(path);
  event.by = r.by;
  event.detail = r.op + ": " + message;
  co_await record(r, std::move(event));
  co_await refuse(r.stream, message);
}

// Locates `request_path` in `folders` and opens the handle of the folder that holds it.
struct Located {
  LocatedPath at;
  std::optional<AllowedFolder> folder;
};

Result<Located> locate(std::string_view request_path, const std::vector<AllowedFolder>& folders) {
  auto found = locate_in_folders(request_path, folders);
  if (!found) return std::move(found).error();
  Located out{std::move(found).value(), std::nullopt};
  if (out.at.folder) out.folder = folders[*out.at.folder];
  return out;
}

// The handle for `place`: beneath its folder's canonical path, or from "/" outside. A folder
// that moved since it was matched no longer holds the path: the place is gone.
Result<FsAnchor> anchor_for(Place& place, std::string_view request_path) {
  if (!place.folder) return FsAnchor::outside();
  auto canonical = canonical_path(place.folder->path);
  if (!canonical || !path_within(place.path, *canonical)) {
    return Error(std::string(request_path) + ": no such place");
  }
  place.folder_canonical = *canonical;
  auto anchor = FsAnchor::beneath(std::move(canonical).value());
  if (!anchor) return Error(std::string(request_path) + ": no such place");
  return anchor;
}

json entry_json(std::string name, const struct stat& st) {
  json modified = nullptr;
  if (st.st_mtim.tv_sec >= 0) {
    modified = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
  }
  return json{{"dir", S_ISDIR(st.st_mode)},
              {"modifiedMs", std::move(modified)},
              {"name", std::move(name)},
              {"size", S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : std::uint64_t{0}}};
}

// ---- Pull

struct OpenedFile {
  OwnedFd fd;
  std::uint64_t size = 0;
};

Result<OpenedFile> open_for_pull(const FsAnchor& anchor, const std::string& path) {
  auto st = anchor.stat(path, Follow::yes);
  if (!st) return failed("can't read it", st.error());
  if (!S_ISREG(st->st_mode)) return Error("not a file");
  const auto size = static_cast<std::uint64_t>(st->st_size);
  if (size > kMaxFileBytes) return Error("too big (" + format_size(size) + "; the limit is 1 GB)");
  // Non-blocking, so a FIFO swapped in can't hold the pool thread; the type is checked again on
  // the open file itself.
  auto fd = anchor.open(path, O_RDONLY | O_NONBLOCK, Follow::yes);
  if (!fd) return failed("can't open it", fd.error());
  struct stat opened {};
  if (::fstat(fd->get(), &opened) != 0) return failed("can't open it", errno_error(errno));
  if (!S_ISREG(opened.st_mode)) return Error("not a file");
  return OpenedFile{std::move(fd).value(), size};
}

Task<OpResult> pull(FileRequest& r, const FsAnchor& anchor, const std::string& path, const std::string& shown) {
  auto open_job = [&anchor, &path] { return open_for_pull(anchor, path); };
  auto opened = co_await on_pool(r.pool, std::move(open_job));
  if (!opened) co_return std::move(opened).error();
  json file = {{"path", shown}, {"size", opened->size}, {"t", "file"}};
  (void)co_await r.stream.send_json(file);

  const int fd = opened->fd.get();
  constexpr std::size_t kRoom = ServiceStream::kMessageHeadroom;
  std::uint64_t total = 0;
  for (;;) {
    // Each read goes straight into its message, so its bytes are not copied on their way out.
    std::vector<std::uint8_t> message(kRoom + kPullReadBytes);
    auto read_job = [fd, &message] { return read_some(fd, std::span(message).subspan(kRoom)); };
    auto n = co_await on_pool(r.pool, std::move(read_job));
    if (!n) co_return failed("read failed", n.error());
    if (*n == 0) break;
    message.resize(kRoom + *n);
    if (!co_await r.stream.send_built(MessageKind::binary, std::move(message))) co_return Error("the box went away");
    total += *n;
  }
  json done = {{"bytes", total}, {"t", "done"}};
  (void)co_await r.stream.send_json(done);
  co_return std::optional<std::uint64_t>(total);
}

// ---- List

struct Listed {
  bool dir = false;
  bool more = false;
  std::vector<std::pair<std::string, struct stat>> entries;  // display name, metadata
};

Result<Listed> list_place(const FsAnchor& anchor, const std::string& path) {
  auto st = anchor.stat(path, Follow::yes);
  if (!st) return failed("can't read it", st.error());
  Listed out;
  out.dir = S_ISDIR(st->st_mode);
  if (!out.dir) {
    auto name = path_file_name(path);
    out.entries.emplace_back(utf8_lossy(name ? *name : std::string_view()), *st);
    return out;
  }
  auto dir = anchor.open(path, O_RDONLY | O_DIRECTORY, Follow::yes);
  if (!dir) return failed("can't list it", dir.error());
  auto listing = read_dir_entries(std::move(dir).value(), kMaxListEntries);
  if (!listing) return failed("can't list it", listing.error());
  out.more = listing->more;
  out.entries.reserve(listing->entries.size());
  for (auto& e : listing->entries) out.entries.emplace_back(utf8_lossy(e.name), e.st);
  // Byte order of the names, equal names kept in the system's order.
  std::stable_sort(out.entries.begin(), out.entries.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

Task<OpResult> list(FileRequest& r, const FsAnchor& anchor, const std::string& path, const std::string& shown) {
  auto job = [&anchor, &path] { return list_place(anchor, path); };
  auto listed = co_await on_pool(r.pool, std::move(job));
  if (!listed) co_return std::move(listed).error();
  json entries = json::array();
  for (auto& [name, st] : listed->entries) entries.push_back(entry_json(std::move(name), st));
  const std::uint64_t count = listed->entries.size();
  json reply = {{"dir", listed->dir}, {"entries", std::move(entries)}, {"more", listed->more}, {"path", shown}, {"t", "entries"}};
  (void)co_await r.stream.send_json(reply);
  co_return std::optional<std::uint64_t>(count);
}

// ---- Push

std::uint64_t announced_size(const JsonValue& request) {
  const JsonValue* size = request.is_object() ? request.find("size") : nullptr;
  if (size == nullptr || !size->is_number() || size->number_form() != NumberForm::unsigned_integer) return 0;
  return size->as_unsigned();
}

bool overwrite_allowed(const JsonValue& request) {
  const JsonValue* overwrite = request.is_object() ? request.find("overwrite") : nullptr;
  return !(overwrite != nullptr && overwrite->is_bool() && !overwrite->as_bool());
}

struct PushTarget {
  EntryRef entry;
  PushLockKey key;
};

Result<PushTarget> prepare_push(const FsAnchor& anchor, const std::string& path, bool overwrite) {
  // A dangling link counts as nothing there: stat follows it and finds nothing.
  auto st = anchor.stat(path, Follow::yes);
  if (st && S_ISDIR(st->st_mode)) return Error("that's a folder; give a file path");
  if (st && !overwrite) return Error("a file is already there");
  if (!path_parent(path)) return Error("no folder to put it in");
  auto entry = anchor.make_parent_dirs(path);
  if (!entry) return failed("can't create the folder", entry.error());
  auto key = push_lock_key(*entry);
  if (!key) return failed("can't write there", key.error());
  return PushTarget{std::move(entry).value(), std::move(key).value()};
}

// Writes handed to the pool; at most one runs. What arrives while it runs waits here and goes
// in the next one, so a fast box costs one pool job per batch rather than per message. A write's
// error is reported by a later step.
class PendingWrite {
 public:
  PendingWrite(BlockingPool& pool, std::shared_ptr<PartialFile> file) : pool_(pool), file_(std::move(file)) {}

  // Hands `bytes` on: to a new write when none runs, else to the next batch. Waits for the
  // running write only once the batch is full.
  Task<Result<void>> add(std::vector<std::uint8_t> bytes) {
    queued_bytes_ += bytes.size();
    queued_.push_back(std::move(bytes));
    if (running_) {
      if (auto done = running_->try_take()) {
        running_.reset();
        if (!*done) co_return std::move(*done);
      } else if (queued_bytes_ < kBatchBytes) {
        co_return Ok{};
      } else if (auto previous = co_await wait(); !previous) {
        co_return previous;
      }
    }
    start();
    co_return Ok{};
  }

  // Everything handed on, written; the first failure.
  Task<Result<void>> settle() {
    if (auto previous = co_await wait(); !previous) co_return previous;
    if (queued_.empty()) co_return Ok{};
    start();
    co_return co_await wait();
  }

 private:
  // About as much as the stream's window lets the box send ahead.
  static constexpr std::size_t kBatchBytes = 1 << 20;

  void start() {
    auto write = [file = file_, chunks = std::move(queued_)]() -> Result<void> {
      for (const auto& chunk : chunks) {
        if (auto written = file->write(chunk); !written) return written;
      }
      return Ok{};
    };
    queued_.clear();
    queued_bytes_ = 0;
    running_.emplace(start_blocking(pool_, std::move(write)));
  }

  // The result of the write in flight (Ok when there is none).
  Task<Result<void>> wait() {
    if (!running_) co_return Ok{};
    auto running = std::move(*running_);
    running_.reset();
    auto got = co_await running.take();
    if (!got) co_return Error(std::string(kLostJob));
    co_return std::move(*got);
  }

  BlockingPool& pool_;
  std::shared_ptr<PartialFile> file_;
  std::vector<std::vector<std::uint8_t>> queued_;
  std::size_t queued_bytes_ = 0;
  std::optional<StartedWork<Result<void>>> running_;
};

// Receives the file's bytes into `file` until "end"; the byte count, or the failure text.
Task<Result<std::uint64_t>> receive_into(FileRequest& r, const std::shared_ptr<PartialFile>& file, std::uint64_t size) {
  PendingWrite pending(r.pool, file);
  std::uint64_t received = 0;
  std::optional<Error> failure;
  for (;;) {
    auto got = co_await r.stream.recv_message();
    if (got.kind == Received::Kind::binary) {
      received += got.bytes.size();
      if (received > kMaxFileBytes || received > size) {
        failure = Error("more bytes than announced");
        break;
      }
      if (got.bytes.empty()) continue;
      if (auto previous = co_await pending.add(std::move(got.bytes)); !previous) {
        failure = failed("write failed", previous.error());
        break;
      }
      continue;
    }
    if (got.kind == Received::Kind::json) {
      if (is_request_of(got.json, "end")) {
        if (received != size) failure = Error("got " + std::to_string(received) + " of " + std::to_string(size) + " bytes");
      } else {
        failure = Error("unexpected message");
      }
      break;
    }
    if (got.kind == Received::Kind::bad) {
      failure = Error(got.error);
    } else if (got.kind == Received::Kind::stopped) {
      failure = Error("stopped on the computer");
    } else {
      failure = Error("the box ended early");
    }
    break;
  }
  // Never leave a write running on a file about to be completed or removed.
  auto last = co_await pending.settle();
  if (failure) co_return std::move(*failure);
  if (!last) co_return failed("write failed", last.error());
  co_return received;
}

Task<OpResult> push(FileRequest& r, const FsAnchor& anchor, const std::string& path, const JsonValue& request) {
  const std::uint64_t size = announced_size(request);
  const bool overwrite = overwrite_allowed(request);
  if (size > kMaxFileBytes) co_return Error("too big (the limit is 1 GB)");
  auto prepare = [&anchor, &path, overwrite] { return prepare_push(anchor, path, overwrite); };
  auto target = co_await on_pool(r.pool, std::move(prepare));
  if (!target) co_return std::move(target).error();

  // One push per target from the partial file to the rename; a second one waits here.
  auto held = co_await PushLocks::process().lock(target->key, r.stream.stop());
  if (!held) co_return Error("stopped on the computer");

  auto create = [entry = std::move(target->entry)]() mutable -> Result<std::shared_ptr<PartialFile>> {
    auto made = PartialFile::create(std::move(entry));
    if (!made) return failed("can't write there", made.error());
    return std::make_shared<PartialFile>(std::move(made).value());
  };
  auto partial = co_await on_pool(r.pool, std::move(create));
  if (!partial) co_return std::move(partial).error();
  std::shared_ptr<PartialFile> file = std::move(partial).value();

  json ready = {{"t", "ready"}};
  (void)co_await r.stream.send_json(ready);

  auto received = co_await receive_into(r, file, size);
  Result<void> placed = Ok{};
  if (received) {
    auto finish = [file, overwrite]() -> Result<void> {
      if (auto done = file->complete(); !done) return done;
      auto put = file->put_in_place(overwrite);
      if (!put) return failed("can't put it in place", put.error());
      // The rename refused to replace a file that appeared during the transfer.
      if (*put == PartialFile::Placed::target_exists) return Error("a file is already there");
      return Ok{};
    };
    placed = co_await on_pool(r.pool, std::move(finish));
  }
  auto discard = [file]() -> Result<void> {
    file->discard();
    return Ok{};
  };
  if (!received || !placed) (void)co_await on_pool(r.pool, std::move(discard));
  if (!received) co_return std::move(received).error();
  if (!placed) co_return std::move(placed).error();
  co_return std::optional<std::uint64_t>(*received);
}

// ---- Delete

Result<void> delete_place(const FsAnchor& anchor, const std::string& path) {
  auto st = anchor.stat(path, Follow::no);
  if (!st) return failed("nothing there", st.error());
  auto entry = anchor.parent_of(path);
  if (!entry) return failed("couldn't delete it", entry.error());
  if (auto removed = remove_entry(*entry); !removed) return failed("couldn't delete it", removed.error());
  return Ok{};
}

Task<OpResult> remove(FileRequest& r, const FsAnchor& anchor, const Place& place) {
  if (place.folder_canonical && path_within(*place.folder_canonical, place.path)) {
    co_return Error("that's an allowed folder itself; remove it in Vantrel Marn instead");
  }
  auto job = [&anchor, &place] { return delete_place(anchor, place.path); };
  auto removed = co_await on_pool(r.pool, std::move(job));
  if (!removed) co_return std::move(removed).error();
  co_return std::optional<std::uint64_t>();
}

// ---- The request

PendingApproval question_for(const FileRequest& r, const std::optional<AllowedFolder>& folder, const std::string& shown) {
  PendingApproval q;
  q.detail = shown;
  q.by = r.by;
  if (!folder) {
    q.kind = "outside";
    q.title = requester_name(r.by) + " wants to " + std::string(verb_of(r.op)) + " a file outside your allowed folders";
  } else {
    q.kind = "delete";
    q.title = requester_name(r.by) + " wants to delete in " + folder_name(folder->path);
    q.folder = folder->path;
    q.note = delete_note(folder->ask == AskMode::once, folder->path);
  }
  return q;
}

Task<void> serve_request(const StreamTask& task, BlockingPool& pool, ServiceStream& stream) {
  auto accept_any = [](const JsonValue&) { return true; };
  auto request =
      co_await take_first_request(stream, task.services->durations.first_request, accept_any, "expected a file request");
  if (!request) co_return;

  FileRequest r{task.services, pool, stream, read_by(*request), text_member(*request, "t").value_or("")};
  const std::string request_path = text_member(*request, "path").value_or("");
  Settings settings = settings_snapshot(*task.services);

  if (r.op != "pull" && r.op != "push" && r.op != "list" && r.op != "delete") {
    co_await refuse_file_request(r, request_path, "unknown file operation " + json(r.op).dump());
    co_return;
  }

  bool delete_asks = false;
  auto locate_job = [&request_path, &settings, &delete_asks, op = r.op] {
    auto found = locate(request_path, settings.folders);
    if (found && found->folder && op == "delete") {
      delete_asks = delete_needs_question(*found->folder, found->at.path, settings.folders);
    }
    return found;
  };
  auto located = co_await on_pool(pool, std::move(locate_job));
  if (!located) {
    co_await refuse_file_request(r, request_path, located.error().text);
    co_return;
  }
  const std::string shown = display_path(located->at.path);
  const bool inside = located->folder.has_value();
  const bool asks = !inside || delete_asks;

  if (asks) {
    Oversight& oversight = commands_host(task).oversight;
    if (oversight.can_ask()) (void)co_await send_waiting(stream, kWaitingText);
    const bool yes = co_await ask_person(oversight, question_for(r, located->folder, shown), stream.stop(),
                                         task.services->durations.approval, task.services->clock);
    activity::Approval approval;
    approval.what = r.op + " " + shown;
    approval.by = r.by;
    approval.allowed = yes;
    co_await record(r, std::move(approval));
    if (!yes) {
      co_await refuse_file_request(r, shown, std::string(inside ? kInsideRefusal : kOutsideRefusal));
      co_return;
    }
    if (inside && located->folder->ask == AskMode::once) {
      auto remember = [services = task.services, folder = located->folder->path]() -> Result<void> {
        return remember_delete_approval(*services, folder);
      };
      // The delete the person allowed goes on whatever the save gave.
      auto remembered = co_await on_pool(pool, std::move(remember));
      report_unsaved_approval(remembered);
    }
    // The answer holds for what was asked about: the path and its folder may have changed while
    // the person read the question (a link swapped, a folder removed).
    Settings now = settings_snapshot(*task.services);
    auto relocate_job = [&request_path, &now] { return locate(request_path, now.folders); };
    auto again = co_await on_pool(pool, std::move(relocate_job));
    if (!again) {
      co_await refuse_file_request(r, shown, again.error().text);
      co_return;
    }
    const auto folder_path = [](const Located& l) { return l.folder ? std::optional(l.folder->path) : std::nullopt; };
    if (again->at.path != located->at.path || folder_path(*again) != folder_path(*located)) {
      co_await refuse_file_request(r, shown, std::string(again->folder ? kInsideRefusal : kOutsideRefusal));
      co_return;
    }
    located = std::move(again);
  }

  Place place{located->at.path, located->folder, std::nullopt};
  auto anchor_job = [&place, &request_path] { return anchor_for(place, request_path); };
  auto anchor = co_await on_pool(pool, std::move(anchor_job));
  if (!anchor) {
    co_await refuse_file_request(r, shown, anchor.error().text);
    co_return;
  }

  OpResult outcome = std::optional<std::uint64_t>();
  if (r.op == "pull") {
    outcome = co_await pull(r, *anchor, place.path, shown);
  } else if (r.op == "list") {
    outcome = co_await list(r, *anchor, place.path, shown);
  } else if (r.op == "push") {
    outcome = co_await push(r, *anchor, place.path, *request);
  } else {
    outcome = co_await remove(r, *anchor, place);
  }
  if (!outcome) {
    co_await refuse_file_request(r, shown, outcome.error().text);
    co_return;
  }

  activity::File done;
  done.action = r.op;
  done.path = shown;
  done.by = r.by;
  done.bytes = *outcome;
  co_await record(r, std::move(done));
  if (r.op == "push" || r.op == "delete") {
    json ok = {{"bytes", *outcome ? json(**outcome) : json(nullptr)}, {"path", shown}, {"t", "ok"}};
    (void)co_await stream.send_json(ok);
  }
  co_await stream.finish_stream();
}

}  // namespace

Task<void> serve_file(StreamTask task, BlockingPool& pool) {
  co_await send_open_ok(task);
  ServiceStream stream(task, co_await boost::asio::this_coro::executor);
  co_await serve_request(task, pool, stream);
}

}  // namespace marn

/*
 * Stores steering messages as a JSON array in the workspace's `.quillhart/steering.json`, guarded
 * by a `steering.lock` next to it. Changes are made by taking steering_queue_lock, calling
 * steering_queue_load, editing the vector and calling steering_queue_save, which replaces the file
 * atomically. Load turns any item left in Sending into Uncertain and saves that at once. Both
 * reading and writing enforce the same byte cap. steering_queue_list avoids creating storage in a
 * workspace that has none.
 */
#include "steering/steering_queue.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>

#include "core/clock.h"
#include "core/fd_io.h"
#include "core/files.h"
#include "core/random.h"
#include "core/text.h"
#include "core/unique_fd.h"
#include "json/record_fields.h"
#include "json/strict_reader.h"
#include "json/writer.h"

namespace fs = std::filesystem;

namespace qh {

namespace {

// Shared by the read and the save, so a queue over the cap can be neither loaded nor written.
constexpr std::string_view kTooLarge = "Steering queue exceeds 8 MiB; archive its completed history before retrying";

fs::path lock_path(const fs::path& workspace) { return workspace / ".quillhart" / "steering.lock"; }

// Holds the same names delivery_state_name returns and is used only to list the valid choices in
// the unknown-variant error.
constexpr std::array<std::string_view, 5> kStateNames = {"queued", "sending", "sent", "failed", "uncertain"};

Result<DeliveryState> read_state(const nlohmann::json& v) {
  QH_TRY_ASSIGN(name, json_get<std::string>(v));
  auto state = delivery_state_from_name(name);
  if (!state) return json_unknown_variant(name, kStateNames);
  return *state;
}

struct StateJson {
  static void write(JsonWriter& w, DeliveryState state) { w.value(delivery_state_name(state)); }
  static Result<DeliveryState> read(const nlohmann::json& v, const JsonPath&) {
    auto parsed = read_state(v);
    // Prefixes a bad state with the field name, beneath the item index that
    // steering_queue_from_json adds.
    if (!parsed.ok()) return std::move(parsed).error().context("field `state`");
    return parsed;
  }
};

// Members the reader does not know are skipped; a missing or null state is
// queued and missing or null attempts none.
constexpr JsonField<SteeringItem> kItemFields[] = {
    json_field<&SteeringItem::id>("id"),
    json_field<&SteeringItem::session>("session"),
    json_field<&SteeringItem::text>("text"),
    json_field<&SteeringItem::queued_at>("queuedAt"),
    json_field<&SteeringItem::state, StateJson>("state", JsonPresence::Defaulted),
    json_field<&SteeringItem::attempts>("attempts", JsonPresence::Defaulted),
    json_field<&SteeringItem::sent_at>("sentAt"),
    json_field<&SteeringItem::error>("error"),
};

// Whether something is at the path; "not found" is absence, anything else
// that stops the look is an error.
Result<bool> path_present(const fs::path& path) {
  // lstat does not follow links, so a dangling symlink still counts as present. ENOTDIR, where a
  // path component is a file, counts as absent.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return AppError::from_errno(errno, fmt::format("could not inspect steering storage {}", display_path(path)));
}

// The queue file's bytes; nothing when there is no file.
Result<std::optional<std::string>> read_queue_file(const fs::path& path) {
  const auto read_error = [&](AppError e) {
    return std::move(e).context(fmt::format(
        "could not read steering queue {}; check permissions and repair the file before retrying", display_path(path)));
  };
  // O_NOFOLLOW refuses a symlink as the final component. O_NONBLOCK keeps the open from waiting on
  // a FIFO, which the S_ISREG check then rejects.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return read_error(AppError::from_errno(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return read_error(AppError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return read_error(AppError("not a regular file"));
  // Reading one byte past the cap tells a file of exactly the cap, which is accepted, from a
  // larger one without reading all of it.
  auto bytes = read_up_to(fd.get(), kSteeringQueueMaxBytes + 1);
  if (!bytes.ok()) return read_error(std::move(bytes).error());
  // The size error is returned without the read-error context.
  if (bytes->size() > kSteeringQueueMaxBytes) return AppError(std::string(kTooLarge));
  return std::optional<std::string>(std::move(bytes).value());
}

}  // namespace

fs::path steering_queue_path(const fs::path& workspace) { return workspace / ".quillhart" / "steering.json"; }

// The private directory is made first because the lock file lives in it. SteeringQueueLock keeps
// the workspace, so load and save find the queue next to the lock they hold.
Result<SteeringQueueLock> steering_queue_lock(const fs::path& workspace) {
  const fs::path lock = lock_path(workspace);
  if (!lock.has_parent_path()) return AppError("queue path has no parent");
  QH_TRY_STATUS(create_private_dirs(lock.parent_path()));
  LockFileMessages messages{fmt::format("{} is not a regular file", display_path(lock)),
                            "Could not lock steering queue"};
  QH_TRY_ASSIGN(held, wait_lock_file(lock, messages));
  return SteeringQueueLock(workspace, std::move(held));
}

// An empty vector is written as an empty array.
Result<std::string> steering_queue_to_json(const std::vector<SteeringItem>& items) {
  JsonWriter w;
  w.begin_array();
  for (const SteeringItem& item : items) json_write_record(w, item, kItemFields);
  w.end_array();
  auto text = std::move(w).finish();
  if (!text.ok()) return std::move(text).error().context("could not serialize steering queue");
  return text;
}

// Parsing is strict, unknown members of an item are ignored, and an item's error is prefixed with
// its index.
Result<std::vector<SteeringItem>> steering_queue_from_json(std::string_view text) {
  QH_TRY_ASSIGN(value, json_parse_strict(text));
  if (!value.is_array()) return json_invalid_type(value, "a sequence");
  std::vector<SteeringItem> items;
  items.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    auto item = json_read_record(value[i], "struct SteeringItem", kItemFields, JsonUnknownKeys::Ignore);
    if (!item.ok()) return std::move(item).error().context(fmt::format("item {}", i));
    items.push_back(std::move(item).value());
  }
  return items;
}

Result<std::vector<SteeringItem>> steering_queue_load(const SteeringQueueLock& lock) {
  const fs::path path = steering_queue_path(lock.workspace());
  QH_TRY_ASSIGN(bytes, read_queue_file(path));
  // A missing file is an empty queue; nothing is created here.
  if (!bytes) return std::vector<SteeringItem>{};
  auto items = steering_queue_from_json(*bytes);
  if (!items.ok()) {
    return std::move(items).error().context(
        fmt::format("invalid steering queue {}; back up and repair the JSON before retrying", display_path(path)));
  }
  // Saving during a load means even a read-only command such as ls can rewrite the file after
  // recovering Sending items.
  bool recovered = false;
  for (SteeringItem& item : *items) {
    if (item.state != DeliveryState::Sending) continue;
    item.state = DeliveryState::Uncertain;
    item.error = std::string(kSteeringStoppedSender);
    recovered = true;
  }
  if (recovered) QH_TRY_STATUS(steering_queue_save(lock, *items));
  return items;
}

Status steering_queue_save(const SteeringQueueLock& lock, const std::vector<SteeringItem>& items) {
  QH_TRY_ASSIGN(bytes, steering_queue_to_json(items));
  // The size is checked on the serialized bytes before anything on disk is touched.
  if (bytes.size() > kSteeringQueueMaxBytes) return AppError(std::string(kTooLarge));
  const fs::path path = steering_queue_path(lock.workspace());
  if (!path.has_parent_path()) return AppError("queue path has no parent");
  QH_TRY_STATUS(create_private_dirs(path.parent_path()));
  AtomicWriteOptions options = AtomicWriteOptions::bare();
  options.durable = true;
  // The parent was just made by create_private_dirs, so AtomicFile is told not to create parents
  // itself.
  options.create_parents = false;
  options.create_failure = "could not create temporary steering queue {}; check permissions and available space";
  QH_TRY_ASSIGN(file, AtomicFile::open(path, std::move(options)));
  Status installed = file.write(bytes);
  if (installed.ok()) installed = file.commit();
  if (!installed.ok()) {
    return std::move(installed).error().context(fmt::format(
        "could not save steering queue {}; check permissions and available space before retrying", display_path(path)));
  }
  return ok_status();
}

Result<std::vector<SteeringItem>> steering_queue_list(const fs::path& workspace,
                                                      const std::optional<std::string>& identity) {
  // When neither the queue nor the lock exists, an empty list is returned without creating
  // `.quillhart` or the lock file. A lock alone still leads to taking the lock and loading, which
  // gives an empty list if no queue file appears.
  QH_TRY_ASSIGN(queue_there, path_present(steering_queue_path(workspace)));
  bool lock_there = false;
  if (!queue_there) {
    QH_TRY_ASSIGN(present, path_present(lock_path(workspace)));
    lock_there = present;
  }
  if (!queue_there && !lock_there) return std::vector<SteeringItem>{};
  QH_TRY_ASSIGN(lock, steering_queue_lock(workspace));
  QH_TRY_ASSIGN(items, steering_queue_load(lock));
  if (!identity) return items;
  std::vector<SteeringItem> kept;
  for (SteeringItem& item : items) {
    if (item.session == *identity) kept.push_back(std::move(item));
  }
  return kept;
}

Status validate_steering_text(std::string_view text) {
  // The byte limit applies to the raw text, while emptiness is judged after trimming, so a message
  // of only spaces is refused.
  if (text.size() > kSteeringTextMaxBytes || trim(text).empty()) {
    return AppError("A message must contain 1\xE2\x80\x93" "65536 bytes");
  }
  // Tabs and line feeds are part of a message; no other control code is.
  if (has_control_code(text, "\t\n")) {
    return AppError("Steering messages cannot contain terminal control characters");
  }
  return ok_status();
}

Result<SteeringItem> steering_enqueue_message(const fs::path& workspace, std::string_view identity,
                                              std::string_view text) {
  QH_TRY_ASSIGN(lock, steering_queue_lock(workspace));
  QH_TRY_ASSIGN(items, steering_queue_load(lock));
  // The identity is checked only after the load, so a recovery save done by the load happens even
  // when the identity is then refused.
  if (identity.size() > kSteeringIdentityMaxBytes || trim(identity).empty()) {
    return AppError("A scoped session identity is required");
  }
  QH_TRY_STATUS(validate_steering_text(text));
  SteeringItem item;
  // A fresh random id; state and attempts keep their defaults of Queued and zero.
  item.id = uuid_v4();
  item.session = std::string(identity);
  item.text = std::string(text);
  item.queued_at = unix_now_secs();
  // New messages go last in file order, which is the order run_reorder works within.
  items.push_back(item);
  QH_TRY_STATUS(steering_queue_save(lock, items));
  return item;
}

}  // namespace qh

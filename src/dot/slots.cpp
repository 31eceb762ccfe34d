#include "dot/slots.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "core/clock.h"
#include "core/files.h"
#include "core/text.h"
#include "logging/log_macros.h"
#include "process_group/process_probe.h"
#include "store/lock_file.h"

namespace qh {

namespace {

namespace fs = std::filesystem;

constexpr auto kDotSlotRetry = std::chrono::seconds(2);
// A slot directory without a pid file younger than this may be mid-take or
// mid-release; an older one was left by a taker that died before writing.
constexpr auto kDotSlotPidGrace = std::chrono::seconds(5);
constexpr size_t kDotSlotPidFileMax = 64;
constexpr size_t kDotSlotTaskFileMax = 256;

// Why a slot must be taken back, or nothing while its holder may be alive.
std::optional<std::string> dot_slot_stale_reason(const fs::path& slot) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(slot, ec);
  if (ec || st.type() == fs::file_type::not_found) return std::nullopt;
  const auto text = read_file_limited(slot / "pid", kDotSlotPidFileMax);
  if (!text) {
    // A missing pid file: a taker between making the slot and its write, a holder
    // between removing the file and the directory, or a taker that died in
    // between. Only the last lasts.
    const auto modified = fs::last_write_time(slot, ec);
    if (ec) return std::nullopt;
    const auto age = fs::file_time_type::clock::now() - modified;
    if (age < kDotSlotPidGrace) return std::nullopt;
    return fmt::format("no pid file ({})", text.error().message());
  }
  const auto pid = parse_i64_decimal(trim(*text));
  if (!pid || *pid > INT32_MAX || *pid < INT32_MIN) return fmt::format("pid file holds {}", debug_quoted(*text));
  if (*pid <= 0) return fmt::format("pid {} names no single process", *pid);
  if (!process_exists(static_cast<uint32_t>(*pid))) return fmt::format("process {} is gone", *pid);
  return std::nullopt;
}

// The task a slot was taken for, when its holder wrote one.
std::optional<std::string> dot_slot_task(const fs::path& slot) {
  auto text = read_file_limited(slot / "task", kDotSlotTaskFileMax);
  if (!text) {
    QH_LOG_DEBUG("task slot {} names no task: {}", display_path(slot), text.error().message());
    return std::nullopt;
  }
  const std::string_view id = trim(*text);
  if (id.empty()) return std::nullopt;
  return std::string(id);
}

struct DotSlotsPass {
  std::optional<fs::path> taken;
  // The tasks of the slots taken back from dead holders.
  std::vector<std::string> stopped;
};

// One pass over the slots, under the slots lock so that two callers never
// judge and take the same slot at once: takes back the stale ones and, when
// `take` is set, takes a free one for the task it may name.
Result<DotSlotsPass> dot_slots_pass(const fs::path& slots, bool take, std::optional<std::string_view> task_id) {
  const fs::path lock_path = slots / "lock";
  QH_TRY_ASSIGN(lock, wait_lock_file(lock_path, LockFileMessages{
                                                    .not_regular = fmt::format("{} is not a regular file",
                                                                               display_path(lock_path)),
                                                    .busy = "could not lock the task slots",
                                                }));
  DotSlotsPass pass;
  for (int n = 0; n < kDotSlotCount; ++n) {
    const fs::path slot = slots / std::to_string(n);
    if (const auto stale = dot_slot_stale_reason(slot)) {
      QH_LOG_DEBUG("taking back task slot {}: {}", display_path(slot), *stale);
      if (auto task = dot_slot_task(slot)) pass.stopped.push_back(std::move(*task));
      if (auto removed = remove_path_tree(slot); !removed) {
        QH_LOG_DEBUG("could not remove task slot {}: {}", display_path(slot), removed.error().message());
      }
    }
    if (!take || pass.taken) continue;
    if (Status made = create_new_private_dir(slot); !made.ok()) {
      const int err = made.error().os_error();
      if (err != EEXIST) QH_LOG_DEBUG("could not create task slot {}: {}", display_path(slot), std::strerror(err));
      continue;
    }
    // The task first: a slot with a pid always names its task.
    if (task_id) QH_TRY_STATUS(write_new_private_file(slot / "task", *task_id));
    QH_TRY_STATUS(write_new_private_file(slot / "pid", std::to_string(::getpid())));
    pass.taken = slot;
  }
  return pass;
}

// Finishes the rows, still running, of the tasks whose holders are gone.
void dot_finish_stopped_tasks(TaskLogStore& store, const std::vector<std::string>& stopped) {
  const std::string result = fmt::format("failed, {}", kDotTaskHolderStopped);
  const auto now = static_cast<int64_t>(unix_now_secs());
  for (const std::string& id : stopped) {
    auto finished = task_log_finish_running(store, id, result, now);
    if (!finished.ok()) {
      QH_LOG_WARN("could not record that task {} stopped: {}", id, finished.error().to_string());
    } else if (*finished) {
      QH_LOG_DEBUG("task {} stopped with the process that ran it", id);
    }
  }
}

void dot_finish_stopped_tasks_in(const fs::path& data_home, const std::vector<std::string>& stopped) {
  if (stopped.empty()) return;
  auto store = dot_db_open_in(data_home);
  if (!store.ok()) {
    QH_LOG_WARN("could not record that {} task(s) stopped: {}", stopped.size(), store.error().to_string());
    return;
  }
  dot_finish_stopped_tasks(*store, stopped);
}

}  // namespace

std::string dot_slots_busy_message(uint64_t limit_seconds) {
  std::string span;
  if (limit_seconds == 60) {
    span = "a minute";
  } else if (limit_seconds == 3600) {
    span = "an hour";
  } else if (limit_seconds < 60) {
    span = fmt::format("{} seconds", limit_seconds);
  } else {
    span = fmt::format("{} minutes", limit_seconds / 60);
  }
  return fmt::format("Dot was busy with other tasks for {}, so this one didn't run. Send it again.", span);
}

Result<fs::path> dot_acquire_slot(const fs::path& data_home, uint64_t limit_seconds,
                                  std::optional<std::string_view> task_id) {
  const fs::path slots = data_home / "dot" / "slots";
  QH_TRY_STATUS(create_private_dirs(slots));
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    auto pass = dot_slots_pass(slots, true, task_id);
    if (pass.ok()) dot_finish_stopped_tasks_in(data_home, pass->stopped);
    if (!pass.ok()) return std::move(pass).error();
    if (pass->taken) return *pass->taken;
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    if (static_cast<uint64_t>(waited.count()) >= limit_seconds) break;
    std::this_thread::sleep_for(kDotSlotRetry);
  }
  return AppError(dot_slots_busy_message(limit_seconds));
}

void dot_settle_stopped_tasks(TaskLogStore& store) {
  // The task log lies directly in its data home.
  const fs::path slots = store.path.parent_path() / "dot" / "slots";
  std::error_code ec;
  if (!fs::is_directory(slots, ec)) return;
  auto pass = dot_slots_pass(slots, false, std::nullopt);
  if (!pass.ok()) {
    QH_LOG_DEBUG("task slots of {} not looked at: {}", display_path(slots), pass.error().to_string());
    return;
  }
  dot_finish_stopped_tasks(store, pass->stopped);
}

void dot_release_slot(const fs::path& slot) {
  if (auto removed = remove_path_tree(slot); !removed) {
    QH_LOG_DEBUG("could not release task slot {}: {}", display_path(slot), removed.error().message());
  }
}

}  // namespace qh

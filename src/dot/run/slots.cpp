#include "dot/run/slots.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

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

// Why a slot must be taken back, or nothing while its holder may be alive.
std::optional<std::string> dot_slot_stale_reason(const fs::path& slot) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(slot, ec);
  if (ec || st.type() == fs::file_type::not_found) return std::nullopt;
  const auto text = read_file_limited(slot / "pid", kDotSlotPidFileMax);
  if (!text) {
    // A missing pid file: a taker between mkdir and its write, a holder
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

// One pass over the slots, under the slots lock so that two callers never
// judge and take the same slot at once.
Result<std::optional<fs::path>> dot_slots_pass(const fs::path& slots) {
  const fs::path lock_path = slots / "lock";
  QH_TRY_ASSIGN(lock, wait_lock_file(lock_path, LockFileMessages{
                                                    .not_regular = fmt::format("{} is not a regular file",
                                                                               display_path(lock_path)),
                                                    .busy = "could not lock the task slots",
                                                }));
  for (int n = 0; n < kDotSlotCount; ++n) {
    const fs::path slot = slots / std::to_string(n);
    if (const auto stale = dot_slot_stale_reason(slot)) {
      QH_LOG_DEBUG("taking back task slot {}: {}", display_path(slot), *stale);
      if (auto removed = remove_path_tree(slot); !removed) {
        QH_LOG_DEBUG("could not remove task slot {}: {}", display_path(slot), removed.error().message());
      }
    }
    if (::mkdir(slot.c_str(), 0700) != 0) {
      const int err = errno;
      if (err != EEXIST) QH_LOG_DEBUG("could not create task slot {}: {}", display_path(slot), std::strerror(err));
      continue;
    }
    QH_TRY_STATUS(write_new_private_file(slot / "pid", std::to_string(::getpid())));
    return std::optional<fs::path>(slot);
  }
  return std::optional<fs::path>();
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

Result<fs::path> dot_acquire_slot(const fs::path& data_home, uint64_t limit_seconds) {
  const fs::path slots = data_home / "dot" / "slots";
  QH_TRY_STATUS(create_private_dirs(slots));
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    QH_TRY_ASSIGN(taken, dot_slots_pass(slots));
    if (taken) return *taken;
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    if (static_cast<uint64_t>(waited.count()) >= limit_seconds) break;
    std::this_thread::sleep_for(kDotSlotRetry);
  }
  return AppError(dot_slots_busy_message(limit_seconds));
}

void dot_release_slot(const fs::path& slot) {
  if (auto removed = remove_path_tree(slot); !removed) {
    QH_LOG_DEBUG("could not release task slot {}: {}", display_path(slot), removed.error().message());
  }
}

}  // namespace qh

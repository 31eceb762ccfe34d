#pragma once
// The steering queue: follow-up messages waiting to be typed into a running
// agent session, in the workspace's `.quillhart/steering.json`, guarded by an
// exclusive lock on `steering.lock` beside it. Every read happens under the
// lock, because a read may rewrite the file (a delivery whose sender stopped
// becomes uncertain).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/lock_file.h"
#include "steering/delivery_state.h"

namespace qh {

// The queue file may hold at most this many bytes.
inline constexpr size_t kSteeringQueueMaxBytes = size_t{8} << 20;
inline constexpr size_t kSteeringTextMaxBytes = 65536;
inline constexpr size_t kSteeringIdentityMaxBytes = 512;

// The error stored on an item found in state sending by a later load.
inline constexpr std::string_view kSteeringStoppedSender =
    "Sender stopped before recording acknowledgement. Check the agent conversation before retrying.";

struct SteeringItem {
  std::string id;       // random version-4 UUID
  std::string session;  // the scoped session identity
  std::string text;
  uint64_t queued_at = 0;
  DeliveryState state = DeliveryState::Queued;
  uint32_t attempts = 0;
  std::optional<uint64_t> sent_at;
  std::optional<std::string> error;

  bool operator==(const SteeringItem&) const = default;
};

std::filesystem::path steering_queue_path(const std::filesystem::path& workspace);

// The held lock of a workspace's queue; released when dropped.
class SteeringQueueLock {
 public:
  SteeringQueueLock(SteeringQueueLock&&) noexcept = default;
  SteeringQueueLock& operator=(SteeringQueueLock&&) noexcept = default;
  const std::filesystem::path& workspace() const { return workspace_; }
  void release() { lock_.release(); }

 private:
  friend Result<SteeringQueueLock> steering_queue_lock(const std::filesystem::path& workspace);
  SteeringQueueLock(std::filesystem::path workspace, LockFile lock)
      : workspace_(std::move(workspace)), lock_(std::move(lock)) {}
  std::filesystem::path workspace_;
  LockFile lock_;
};

// Creates `.quillhart` when missing, opens `steering.lock` (0600, a symbolic
// link refused) and waits for its exclusive lock ("Could not lock steering
// queue" when locking fails).
Result<SteeringQueueLock> steering_queue_lock(const std::filesystem::path& workspace);

// The queue as JSON text (compact, keys in their fixed order) and back.
Result<std::string> steering_queue_to_json(const std::vector<SteeringItem>& items);
Result<std::vector<SteeringItem>> steering_queue_from_json(std::string_view text);

// The items, in queue order; a missing file is an empty queue. Items left in
// state sending become uncertain with kSteeringStoppedSender, and the file is
// saved at once when any did.
Result<std::vector<SteeringItem>> steering_queue_load(const SteeringQueueLock& lock);
// Replaces the file whole: a private temporary file flushed to stable
// storage, a rename, and the directory flushed. A queue over 8 MiB is never
// written.
Status steering_queue_save(const SteeringQueueLock& lock, const std::vector<SteeringItem>& items);

// The items of one scoped identity (byte for byte), or all of them. Neither
// file there: an empty list, and nothing is created.
Result<std::vector<SteeringItem>> steering_queue_list(const std::filesystem::path& workspace,
                                                      const std::optional<std::string>& identity);

// "A message must contain 1–65536 bytes"; "Steering messages cannot contain
// terminal control characters".
Status validate_steering_text(std::string_view text);

// Appends a new queued item under the lock and returns it. The identity must
// be at most 512 bytes and not blank ("A scoped session identity is
// required").
Result<SteeringItem> steering_enqueue_message(const std::filesystem::path& workspace, std::string_view identity,
                                              std::string_view text);

}  // namespace qh

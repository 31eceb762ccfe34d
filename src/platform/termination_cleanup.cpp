#include "platform/termination_cleanup.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/signal_safe_removal.h"

namespace qh::platform {

namespace {

constexpr std::array<int, 4> kCleanupSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// A slot goes free -> filling -> armed by its registration, armed -> freeing
// -> free when it is forgotten, and armed -> removing in the handler, which
// reads the name only once it holds the slot that way. The handler puts back
// a slot of another process (a forked child's copy of the table) as armed.
enum SlotState : int { kSlotFree, kSlotFilling, kSlotArmed, kSlotRemoving, kSlotFreeing };

static_assert(std::atomic<int>::is_always_lock_free, "taken from a signal handler");
static_assert(std::atomic<void*>::is_always_lock_free, "read from a signal handler");

}  // namespace

struct TerminationCleanupSlot {
  std::atomic<int> state{kSlotFree};
  // Written while the slot is filling, read while it is armed.
  pid_t pid = 0;
  int dir_fd = AT_FDCWD;
  char* name = nullptr;
  // A folder, removed with everything in it.
  bool tree = false;
};

namespace {

constexpr size_t kSlotsPerBlock = 32;

// The table grows a block at a time and never shrinks, so the handler walks
// memory that stays; it holds as many names as are ever registered at once.
struct SlotBlock {
  std::array<TerminationCleanupSlot, kSlotsPerBlock> slots{};
  std::atomic<SlotBlock*> next{nullptr};
};

constinit SlotBlock g_first_block{};
// Held by every change of the four signals' actions and by registration.
constinit std::mutex g_actions_mutex{};
// Set at the first registration: from then on the default action of the four
// signals is the handler.
constinit std::atomic<bool> g_names_registered{false};

bool is_cleanup_signal(int sig) {
  for (int s : kCleanupSignals) {
    if (s == sig) return true;
  }
  return false;
}

extern "C" void remove_registered_names(int sig) {
  const int saved_errno = errno;
  const pid_t self = ::getpid();
  for (SlotBlock* block = &g_first_block; block != nullptr; block = block->next.load(std::memory_order_acquire)) {
    for (TerminationCleanupSlot& slot : block->slots) {
      int armed = kSlotArmed;
      if (!slot.state.compare_exchange_strong(armed, kSlotRemoving, std::memory_order_acquire)) continue;
      if (slot.pid != self) {
        slot.state.store(kSlotArmed, std::memory_order_release);
        continue;
      }
      // A name already gone (renamed just before it was to be forgotten) is
      // nothing to report; nothing could be reported here anyway.
      if (slot.tree) {
        remove_tree_signal_safe(slot.dir_fd, slot.name);
      } else {
        ::unlinkat(slot.dir_fd, slot.name, 0);
      }
    }
  }
  // The signal is blocked while this runs: raised again with the default
  // action, it ends the process as soon as the handler returns.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(sig, &default_action, nullptr);
  ::raise(sig);
  errno = saved_errno;
}

struct sigaction cleanup_action() {
  struct sigaction action {};
  action.sa_handler = remove_registered_names;
  sigemptyset(&action.sa_mask);
  // The other three wait while the names go.
  for (int sig : kCleanupSignals) sigaddset(&action.sa_mask, sig);
  action.sa_flags = SA_RESTART;
  return action;
}

bool is_default(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_DFL;
}

// With g_actions_mutex held. The calls cannot fail for these signals.
void install_where_default(const struct sigaction& handler) {
  for (int sig : kCleanupSignals) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0 || !is_default(current)) continue;
    ::sigaction(sig, &handler, nullptr);
  }
}

// With g_actions_mutex held: a slot moved to filling.
TerminationCleanupSlot* claim_slot() {
  SlotBlock* block = &g_first_block;
  for (;;) {
    for (TerminationCleanupSlot& slot : block->slots) {
      int free = kSlotFree;
      if (slot.state.compare_exchange_strong(free, kSlotFilling, std::memory_order_acquire)) return &slot;
    }
    SlotBlock* next = block->next.load(std::memory_order_acquire);
    if (next == nullptr) {
      // Only registration, which holds the mutex, adds a block.
      next = new SlotBlock();
      block->next.store(next, std::memory_order_release);
    }
    block = next;
  }
}

}  // namespace

RemoveOnTermination RemoveOnTermination::arm(int dir_fd, std::string_view name) {
  return register_name(dir_fd, name, false);
}

RemoveOnTermination RemoveOnTermination::arm_tree(int dir_fd, std::string_view name) {
  return register_name(dir_fd, name, true);
}

RemoveOnTermination RemoveOnTermination::arm_if_created(int dir_fd, std::string_view name,
                                                        const std::function<bool()>& create) {
  sigset_t held;
  sigemptyset(&held);
  for (int sig : kCleanupSignals) sigaddset(&held, sig);
  sigset_t previous;
  // Held back in this thread: one that comes meanwhile waits until the name
  // is registered, or until it is clear that no file was made.
  ::pthread_sigmask(SIG_BLOCK, &held, &previous);
  RemoveOnTermination removal;
  if (create()) removal = register_name(dir_fd, name, false);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return removal;
}

RemoveOnTermination RemoveOnTermination::register_name(int dir_fd, std::string_view name, bool tree) {
  // The name is copied here, never in the handler.
  auto copy = std::make_unique<char[]>(name.size() + 1);
  std::memcpy(copy.get(), name.data(), name.size());
  copy[name.size()] = '\0';
  const struct sigaction handler = cleanup_action();
  std::lock_guard lock(g_actions_mutex);
  g_names_registered.store(true);
  install_where_default(handler);
  TerminationCleanupSlot* slot = claim_slot();
  slot->pid = ::getpid();
  slot->dir_fd = dir_fd;
  slot->name = copy.release();
  slot->tree = tree;
  slot->state.store(kSlotArmed, std::memory_order_release);
  return RemoveOnTermination(slot);
}

RemoveOnTermination::RemoveOnTermination(RemoveOnTermination&& other) noexcept
    : slot_(std::exchange(other.slot_, nullptr)) {}

RemoveOnTermination& RemoveOnTermination::operator=(RemoveOnTermination&& other) noexcept {
  if (this != &other) {
    forget();
    slot_ = std::exchange(other.slot_, nullptr);
  }
  return *this;
}

void RemoveOnTermination::forget() noexcept {
  TerminationCleanupSlot* slot = std::exchange(slot_, nullptr);
  if (slot == nullptr) return;
  int armed = kSlotArmed;
  // A slot the handler holds stays as it is: the process is ending.
  if (!slot->state.compare_exchange_strong(armed, kSlotFreeing, std::memory_order_acquire)) return;
  delete[] std::exchange(slot->name, nullptr);
  slot->state.store(kSlotFree, std::memory_order_release);
}

Status change_signal_action(int sig, const struct sigaction& action, struct sigaction* previous) {
  const struct sigaction handler = cleanup_action();
  std::lock_guard lock(g_actions_mutex);
  const bool handled_here = is_cleanup_signal(sig) && is_default(action) && g_names_registered.load();
  if (::sigaction(sig, handled_here ? &handler : &action, previous) != 0) return AppError::from_errno(errno);
  return ok_status();
}

}  // namespace qh::platform

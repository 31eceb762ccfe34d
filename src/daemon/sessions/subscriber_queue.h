#pragma once
// What a session tells an attached client, and the bounded queue between the
// session (which never waits) and the client's writer thread (which does).

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "limits/limit_event.h"

namespace qh {

namespace session_event {
// A piece of output; `seq` is the sequence number of its first byte.
struct Output {
  uint64_t seq = 0;
  std::shared_ptr<const std::string> data;
};
struct Limit {
  LimitEvent event;
};
// The session ended; the code when its process exited.
struct Exited {
  std::optional<uint32_t> code;
};
}  // namespace session_event

using SessionEvent = std::variant<session_event::Output, session_event::Limit, session_event::Exited>;

// The room of every attached client's queue.
inline constexpr size_t kSubscriberQueueCapacity = 512;

enum class OfferResult { Sent, Full, Closed };

namespace detail {
struct SubscriberChannel;
void close_sender_end(SubscriberChannel& channel);
void close_receiver_end(SubscriberChannel& channel);

// One end of a queue's channel. Dropping it, or moving another end into it,
// closes this end with `Close`.
template <void (*Close)(SubscriberChannel&)>
class SubscriberEnd {
 public:
  explicit SubscriberEnd(std::shared_ptr<SubscriberChannel> channel) : channel_(std::move(channel)) {}
  ~SubscriberEnd() { close(); }
  SubscriberEnd(SubscriberEnd&&) noexcept = default;
  SubscriberEnd& operator=(SubscriberEnd&& other) noexcept {
    if (this != &other) {
      close();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  SubscriberEnd(const SubscriberEnd&) = delete;
  SubscriberEnd& operator=(const SubscriberEnd&) = delete;

  // Null once moved from.
  SubscriberChannel* get() const { return channel_.get(); }
  const std::shared_ptr<SubscriberChannel>& shared() const { return channel_; }

 private:
  void close() {
    if (!channel_) return;
    Close(*channel_);
    channel_.reset();
  }
  std::shared_ptr<SubscriberChannel> channel_;
};
}  // namespace detail

// The session's end of one queue. Dropping it closes the queue: the receiver
// takes what is queued and then learns it is closed.
class SubscriberSender {
 public:
  explicit SubscriberSender(std::shared_ptr<detail::SubscriberChannel> channel) : end_(std::move(channel)) {}

  // Queues the event without waiting: Full when the queue holds its
  // capacity, Closed when the receiver is gone.
  OfferResult try_send(SessionEvent event);

 private:
  detail::SubscriberEnd<detail::close_sender_end> end_;
};

// A handle that ends a receiver's waiting from another thread: the
// receiver's connection has gone, so nothing queued is of use any more.
class SubscriberCancel {
 public:
  explicit SubscriberCancel(std::shared_ptr<detail::SubscriberChannel> channel) : channel_(std::move(channel)) {}
  // The receiver's waits answer at once as if the queue had closed (and
  // cancelled() tells it so); later offers fail with Closed.
  void cancel();

 private:
  std::shared_ptr<detail::SubscriberChannel> channel_;
};

// The writer's end. Dropping it makes every later offer fail with Closed.
class SubscriberReceiver {
 public:
  explicit SubscriberReceiver(std::shared_ptr<detail::SubscriberChannel> channel) : end_(std::move(channel)) {}

  // Waits, without a time limit, for the next event; nothing once the sender
  // is gone and every queued event has been taken.
  std::optional<SessionEvent> recv();
  // Waits the same way, then moves every queued event into `out` (which it
  // clears first); false once the queue is closed and empty.
  bool recv_all(std::vector<SessionEvent>& out);
  // A handle that cancels this receiver's waiting.
  SubscriberCancel canceller() const { return SubscriberCancel(end_.shared()); }
  // Whether the queue was cancelled.
  bool cancelled() const;

 private:
  detail::SubscriberEnd<detail::close_receiver_end> end_;
};

struct SubscriberQueue {
  SubscriberSender sender;
  SubscriberReceiver receiver;
};

SubscriberQueue subscriber_queue(size_t capacity = kSubscriberQueueCapacity);

}  // namespace qh

/*
 * Implements the bounded hand-off behind SubscriberQueue: the sender, the receiver and any cancel
 * handles share one SubscriberChannel, whose mutex guards the event deque and three flags. The
 * sender only pushes or refuses and never waits; the receiver waits on the condition variable
 * until an event arrives, the sender end closes, or a cancel comes. Closing the receiver end or
 * cancelling empties the deque under the lock.
 */
#include "daemon/sessions/subscriber_queue.h"

namespace qh {

namespace detail {

struct SubscriberChannel {
  explicit SubscriberChannel(size_t cap) : capacity(cap) {}
  const size_t capacity;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<SessionEvent> events;
  // Set when the sender end closes; the receiver still drains what is queued before seeing the
  // close.
  bool sender_gone = false;
  // Set when the receiver end closes or on cancel; try_send then returns Closed.
  bool receiver_gone = false;
  // Set only by cancel; wakes waits like sender_gone does, and cancelled() reports it.
  bool cancelled = false;
};

// The sender has gone: the receiver takes what is queued, then learns the
// queue is closed.
void close_sender_end(SubscriberChannel& channel) {
  {
    std::lock_guard lock(channel.mutex);
    channel.sender_gone = true;
  }
  // Notified after unlocking so the woken receiver does not at once block on the mutex.
  channel.ready.notify_all();
}

// The receiver has gone: later offers fail with Closed.
void close_receiver_end(SubscriberChannel& channel) {
  // Events are swapped into this local deque so their destructors run after the lock is released.
  std::deque<SessionEvent> dropped;
  {
    std::lock_guard lock(channel.mutex);
    channel.receiver_gone = true;
    // Queued events are of no use to anyone now.
    dropped.swap(channel.events);
  }
}

}  // namespace detail

SubscriberQueue subscriber_queue(size_t capacity) {
  auto channel = std::make_shared<detail::SubscriberChannel>(capacity);
  return SubscriberQueue{SubscriberSender(channel), SubscriberReceiver(channel)};
}

OfferResult SubscriberSender::try_send(SessionEvent event) {
  detail::SubscriberChannel* channel = end_.get();
  if (channel == nullptr) return OfferResult::Closed;
  {
    std::lock_guard lock(channel->mutex);
    // Checked before fullness, so a gone receiver reports Closed even when the queue is full.
    if (channel->receiver_gone) return OfferResult::Closed;
    // On Full the event is not queued and nothing already queued is dropped; the caller decides
    // what follows.
    if (channel->events.size() >= channel->capacity) return OfferResult::Full;
    channel->events.push_back(std::move(event));
  }
  channel->ready.notify_one();
  return OfferResult::Sent;
}

void SubscriberCancel::cancel() {
  if (!channel_) return;
  std::deque<SessionEvent> dropped;
  {
    std::lock_guard lock(channel_->mutex);
    channel_->cancelled = true;
    channel_->receiver_gone = true;
    dropped.swap(channel_->events);
  }
  // Wakes every wait; with the deque already emptied, a blocked recv returns nullopt and recv_all
  // returns false at once.
  channel_->ready.notify_all();
}

bool SubscriberReceiver::cancelled() const {
  detail::SubscriberChannel* channel = end_.get();
  if (channel == nullptr) return false;
  std::lock_guard lock(channel->mutex);
  return channel->cancelled;
}

std::optional<SessionEvent> SubscriberReceiver::recv() {
  detail::SubscriberChannel* channel = end_.get();
  if (channel == nullptr) return std::nullopt;
  std::unique_lock lock(channel->mutex);
  channel->ready.wait(lock, [&] { return !channel->events.empty() || channel->sender_gone || channel->cancelled; });
  // Empty here means the sender is gone or the queue was cancelled with nothing left; events
  // queued before the sender went are still delivered one by one.
  if (channel->events.empty()) return std::nullopt;
  SessionEvent event = std::move(channel->events.front());
  channel->events.pop_front();
  return event;
}

bool SubscriberReceiver::recv_all(std::vector<SessionEvent>& out) {
  out.clear();
  detail::SubscriberChannel* channel = end_.get();
  if (channel == nullptr) return false;
  std::unique_lock lock(channel->mutex);
  channel->ready.wait(lock, [&] { return !channel->events.empty() || channel->sender_gone || channel->cancelled; });
  if (channel->events.empty()) return false;
  out.reserve(channel->events.size());
  // Moves every event out in one locked pass, then clears the moved-from entries so the deque is
  // empty for the next wait.
  for (auto& e : channel->events) out.push_back(std::move(e));
  channel->events.clear();
  return true;
}

}  // namespace qh

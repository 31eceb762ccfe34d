#include "daemon/sessions/subscriber_queue.h"

namespace qh {

namespace detail {

struct SubscriberChannel {
  explicit SubscriberChannel(size_t cap) : capacity(cap) {}
  const size_t capacity;
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<SessionEvent> events;
  bool sender_gone = false;
  bool receiver_gone = false;
  bool cancelled = false;
};

}  // namespace detail

SubscriberQueue subscriber_queue(size_t capacity) {
  auto channel = std::make_shared<detail::SubscriberChannel>(capacity);
  return SubscriberQueue{SubscriberSender(channel), SubscriberReceiver(channel)};
}

SubscriberSender::~SubscriberSender() { close(); }

SubscriberSender& SubscriberSender::operator=(SubscriberSender&& other) noexcept {
  if (this != &other) {
    close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

void SubscriberSender::close() {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex);
    channel_->sender_gone = true;
  }
  channel_->ready.notify_all();
  channel_.reset();
}

OfferResult SubscriberSender::try_send(SessionEvent event) {
  if (!channel_) return OfferResult::Closed;
  {
    std::lock_guard lock(channel_->mutex);
    if (channel_->receiver_gone) return OfferResult::Closed;
    if (channel_->events.size() >= channel_->capacity) return OfferResult::Full;
    channel_->events.push_back(std::move(event));
  }
  channel_->ready.notify_one();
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
  channel_->ready.notify_all();
}

bool SubscriberReceiver::cancelled() const {
  if (!channel_) return false;
  std::lock_guard lock(channel_->mutex);
  return channel_->cancelled;
}

SubscriberReceiver::~SubscriberReceiver() { close(); }

SubscriberReceiver& SubscriberReceiver::operator=(SubscriberReceiver&& other) noexcept {
  if (this != &other) {
    close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

void SubscriberReceiver::close() {
  if (!channel_) return;
  std::deque<SessionEvent> dropped;
  {
    std::lock_guard lock(channel_->mutex);
    channel_->receiver_gone = true;
    // Queued events are of no use to anyone now.
    dropped.swap(channel_->events);
  }
  channel_.reset();
}

std::optional<SessionEvent> SubscriberReceiver::recv() {
  if (!channel_) return std::nullopt;
  std::unique_lock lock(channel_->mutex);
  channel_->ready.wait(lock, [&] { return !channel_->events.empty() || channel_->sender_gone || channel_->cancelled; });
  if (channel_->events.empty()) return std::nullopt;
  SessionEvent event = std::move(channel_->events.front());
  channel_->events.pop_front();
  return event;
}

bool SubscriberReceiver::recv_all(std::vector<SessionEvent>& out) {
  out.clear();
  if (!channel_) return false;
  std::unique_lock lock(channel_->mutex);
  channel_->ready.wait(lock, [&] { return !channel_->events.empty() || channel_->sender_gone || channel_->cancelled; });
  if (channel_->events.empty()) return false;
  out.reserve(channel_->events.size());
  for (auto& e : channel_->events) out.push_back(std::move(e));
  channel_->events.clear();
  return true;
}

}  // namespace qh

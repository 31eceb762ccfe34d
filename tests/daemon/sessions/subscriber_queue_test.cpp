/*
 * Tests a bounded queue of session events between one sender and one receiver. try_send returns at
 * once with Sent, Full or Closed. recv hands events over in order, then an empty optional once the
 * sender is gone and nothing is left. A canceller taken from the receiver makes recv_all return
 * false, sets cancelled(), and turns later sends into Closed.
 */
#include "daemon/sessions/subscriber_queue.h"

#include <gtest/gtest.h>

#include <thread>

namespace qh {
namespace {

session_event::Output output(uint64_t seq) { return {seq, std::make_shared<const std::string>("x")}; }

TEST(SubscriberQueue, OffersNeverWaitAndSayFullOrClosed) {
  // With capacity 2, the third offer finds two events waiting and reports Full. Taking one with
  // recv frees a slot, so the offer of seq 3 is Sent.
  auto queue = subscriber_queue(2);
  EXPECT_EQ(queue.sender.try_send(output(0)), OfferResult::Sent);
  EXPECT_EQ(queue.sender.try_send(output(1)), OfferResult::Sent);
  EXPECT_EQ(queue.sender.try_send(output(2)), OfferResult::Full);
  auto first = queue.receiver.recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(std::get<session_event::Output>(*first).seq, 0u);
  EXPECT_EQ(queue.sender.try_send(output(3)), OfferResult::Sent);
  { SubscriberReceiver gone = std::move(queue.receiver); }
  EXPECT_EQ(queue.sender.try_send(output(4)), OfferResult::Closed);
}

TEST(SubscriberQueue, TheReceiverTakesWhatIsQueuedThenLearnsTheQueueClosed) {
  auto queue = subscriber_queue();
  // The sender is moved into the thread and destroyed when the thread ends. The receiver drains
  // all 101 events, then gets the empty optional that ends the loop.
  std::thread sender([s = std::move(queue.sender)]() mutable {
    for (uint64_t i = 0; i < 100; ++i) ASSERT_EQ(s.try_send(output(i)), OfferResult::Sent);
    ASSERT_EQ(s.try_send(session_event::Exited{3}), OfferResult::Sent);
  });
  uint64_t next = 0;
  while (auto event = queue.receiver.recv()) {
    if (const auto* o = std::get_if<session_event::Output>(&*event)) {
      EXPECT_EQ(o->seq, next++);
    } else {
      EXPECT_EQ(std::get<session_event::Exited>(*event).code, 3u);
    }
  }
  sender.join();
  EXPECT_EQ(next, 100u);
  // Once the queue has reported closed, a further recv is still empty rather than blocking.
  EXPECT_FALSE(queue.receiver.recv().has_value());
}

TEST(SubscriberQueue, ACancelledReceiverStopsWaitingAndTheSenderLearnsItIsGone) {
  SubscriberQueue q = subscriber_queue(4);
  ASSERT_EQ(q.sender.try_send(output(0)), OfferResult::Sent);
  SubscriberCancel cancel = q.receiver.canceller();
  std::vector<SessionEvent> got;
  bool received = true;
  std::thread waiter([&] {
    (void)q.receiver.recv_all(got);  // the queued event
    received = q.receiver.recv_all(got);
  });
  cancel.cancel();
  waiter.join();
  EXPECT_FALSE(received);
  EXPECT_TRUE(q.receiver.cancelled());
  EXPECT_EQ(q.sender.try_send(output(1)), OfferResult::Closed);
}

}  // namespace
}  // namespace qh

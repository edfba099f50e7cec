#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <variant>

#include "workspace/terminal/bounded_queue.h"

using namespace velmor::terminal;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

template <class R>
bool still_waiting(std::future<R>& f) {
  return f.wait_for(100ms) == std::future_status::timeout;
}

TEST(BoundedQueue, BatchingReceiverWakesOnceEnoughIsQueued) {
  auto [tx, rx] = make_queue<std::string>(32);
  std::string got;
  auto waiting = std::async(std::launch::async, [&, &rx = rx] { return rx.recv_when(got, Clock::now() + 30s, 100); });
  tx.send(std::string(10, 'a'));
  tx.send(std::string(10, 'b'));
  EXPECT_TRUE(still_waiting(waiting)) << "20 of the 100 bytes it waits for";
  tx.send(std::string(80, 'c'));
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), Recv::Item);
  EXPECT_EQ(got, std::string(10, 'a'));  // the first item, in order

  // At its deadline it takes what is queued, then reports the time-out.
  EXPECT_EQ(rx.recv_when(got, Clock::now() + 20ms, 1000), Recv::Item);
  EXPECT_EQ(got, std::string(10, 'b'));
  EXPECT_EQ(rx.recv_when(got, Clock::now(), 1000), Recv::Item);
  EXPECT_EQ(got, std::string(80, 'c'));
  EXPECT_EQ(rx.recv_when(got, Clock::now() + 20ms, 1000), Recv::Timeout);

  // The last sender going wakes it too.
  auto ending = std::async(std::launch::async, [&, &rx = rx] { return rx.recv_when(got, Clock::now() + 30s, 100); });
  EXPECT_TRUE(still_waiting(ending));
  tx.reset();
  ASSERT_EQ(ending.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(ending.get(), Recv::Disconnected);
}

TEST(BoundedQueue, AFullQueueKeepsABatchingReceiverTakingWhateverItWeighs) {
  // Small reads fill the queue long before they weigh a batch, and the reader
  // then waits until half of the queue is taken: the receiver must go on taking
  // them, or both sides wait out every batch window.
  auto [tx, rx] = make_queue<std::string>(4);
  std::string got;
  auto batch = [&, &rx = rx] { return rx.recv_when(got, Clock::now() + 30s, 1 << 20); };
  auto waiting = std::async(std::launch::async, batch);
  for (int i = 0; i < 3; ++i) tx.send("s");
  EXPECT_TRUE(still_waiting(waiting));
  tx.send("s");  // full
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), Recv::Item);
  tx.send("s");  // full again
  auto blocked = std::async(std::launch::async, [&, &tx = tx] { return tx.send("t"); });
  ASSERT_TRUE(still_waiting(blocked));
  // Three light items and a waiting sender: each call takes one at once.
  for (int i = 0; i < 2; ++i) {
    auto one = std::async(std::launch::async, batch);
    ASSERT_EQ(one.wait_for(5s), std::future_status::ready) << i;
    EXPECT_EQ(one.get(), Recv::Item);
  }
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(blocked.get());
}

TEST(BoundedQueue, AnythingButTextWakesABatchingReceiverAtOnce) {
  struct Ended {};
  auto [tx, rx] = make_queue<std::variant<std::string, Ended>>(8);
  std::variant<std::string, Ended> got;
  auto waiting =
      std::async(std::launch::async, [&, &rx = rx] { return rx.recv_when(got, Clock::now() + 30s, 1 << 20); });
  tx.send(std::string("x"));
  EXPECT_TRUE(still_waiting(waiting));
  tx.send(Ended{});
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), Recv::Item);
  EXPECT_EQ(std::get<std::string>(got), "x");
  EXPECT_EQ(rx.recv_when(got, Clock::now(), 1 << 20), Recv::Item);
  EXPECT_TRUE(std::holds_alternative<Ended>(got));
}

TEST(BoundedQueue, SenderOfAFullQueueGoesOnOnceHalfIsTaken) {
  auto [tx, rx] = make_queue<std::string>(4);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(tx.send(std::to_string(i)));
  EXPECT_EQ(tx.try_send("x"), TrySend::Full);
  auto blocked = std::async(std::launch::async, [&, &tx = tx] { return tx.send("4") ? Recv::Item : Recv::Timeout; });
  ASSERT_TRUE(still_waiting(blocked)) << "the queue is full";  // and the sender is in its wait
  std::string got;
  ASSERT_EQ(rx.recv(got), Recv::Item);
  EXPECT_TRUE(still_waiting(blocked)) << "three of four still queued";
  ASSERT_EQ(rx.recv(got), Recv::Item);
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(blocked.get(), Recv::Item);
  for (const char* want : {"2", "3", "4"}) {
    ASSERT_EQ(rx.recv(got), Recv::Item);
    EXPECT_EQ(got, want);
  }
  // A receiver that goes releases a waiting sender, whose send then fails.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(tx.send("y"));
  auto refused = std::async(std::launch::async, [&, &tx = tx] { return tx.send("z"); });
  EXPECT_EQ(refused.wait_for(100ms), std::future_status::timeout);
  rx.reset();
  ASSERT_EQ(refused.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(refused.get());
}

}  // namespace

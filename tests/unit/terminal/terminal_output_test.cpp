/*
 * Checks how one terminal's output is kept, replayed and throttled. A push goes to the attached
 * views and into a bounded ring, and a view owes the bytes it was sent until it acknowledges them.
 * A new attach is sent what the ring holds and owes that alone. The flow control tests push past
 * kFlowLimit, run wait_for_room on another thread and check what lets it return, such as an
 * acknowledgement, a detach, a closed channel or the lag timeout.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fakes/recording_channel.h"
#include "workspace/terminal/terminal_output.h"

using namespace velmor;
using namespace velmor::terminal;
using nlohmann::json;
using velmor::fakes::RecordingChannel;

namespace {

auto local = SubscriberKey::local();

std::shared_ptr<RecordingChannel> channel() { return std::make_shared<RecordingChannel>(); }

void push(TerminalOutput& out, std::string bytes) { out.push(OutputMessage::output(std::move(bytes))); }

// Runs wait_for_room on a thread; the future is ready once the pump may go on.
std::future<void> pump_waits(TerminalOutput& out) {
  // The output is captured by reference, so it must outlive the future. Declaring the future after
  // the output is enough, because the destructor of a std::async future waits for its thread.
  return std::async(std::launch::async, [&out] { out.wait_for_room(); });
}

bool released(std::future<void>& f, int ms = 2000) {
  // A false result takes the whole time to establish, so checks that expect a blocked pump pass a
  // short one, while those that expect release allow seconds and return as soon as it happens.
  return f.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
}

TEST(TerminalOutput, ReplayOfEmptyAndOfOverflowedRing) {
  TerminalOutput out(local, channel());
  auto late = channel();
  ASSERT_TRUE(out.replay(SubscriberKey::remote(9), late));
  ASSERT_EQ(late->messages().size(), 1u);
  EXPECT_EQ(late->json_messages()[0].dump(), R"({"length":0,"offset":0,"type":"replay"})");
  EXPECT_EQ(out.unacked(SubscriberKey::remote(9)), 0u);

  std::string data;
  for (int i = 0; i < 300000; ++i) data.push_back(static_cast<char>('a' + i % 26));
  // Of 300000 bytes the ring keeps the last 262144, so the replay starts at offset 300000 - 262144
  // = 37856. The new view owes the replayed bytes, not the total ever pushed.
  push(out, data.substr(0, 100000));
  push(out, data.substr(100000));
  auto view = channel();
  ASSERT_TRUE(out.replay(local, view));
  auto msgs = view->messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].value.dump(), R"({"length":262144,"offset":37856,"type":"replay"})");
  EXPECT_EQ(msgs[1].bytes, data.substr(37856));
  EXPECT_EQ(out.unacked(local), 262144u);
  EXPECT_EQ(out.total(), 300000u);
}

TEST(TerminalOutput, QueriesAreBlankedInTheRingOnly) {
  // The batches are pushed one by one, so a query split over several pushes must be recognised
  // too. In the ring each byte of a query becomes a zero byte: ESC [6n turns into four of them,
  // which keeps lengths and offsets unchanged.
  struct Case {
    std::vector<std::string> batches;
    std::string ring;
  };
  const std::string esc = "\x1b";
  std::vector<Case> cases = {
      {{"a" + esc + "[6nb"}, std::string("a") + std::string(4, '\0') + "b"},
      {{"x" + esc + "[?6n"}, "x" + std::string(5, '\0')},
      {{esc + "]11;?", "\x07z"}, std::string(7, '\0') + "z"},
      {{esc + "]10;?" + esc + "\\"}, std::string(8, '\0')},
      {{esc + "[>0c" + esc + "[c"}, std::string(8, '\0')},
      {{esc + "[", "6", "n"}, std::string(4, '\0')},
      {{esc + "[31m" + esc + "[6"}, esc + "[31m" + esc + "[6"},  // incomplete stays as it is
      {{esc + "[6x"}, esc + "[6x"},
  };
  for (auto& c : cases) {
    auto live = channel();
    TerminalOutput out(local, live);
    std::string sent;
    for (auto& b : c.batches) {
      push(out, b);
      sent += b;
    }
    EXPECT_EQ(out.ring_copy(), c.ring) << json(sent).dump();
    EXPECT_EQ(live->bytes(), sent);
  }
}

TEST(TerminalOutput, AttachAndAcknowledge) {
  auto first = channel();
  TerminalOutput out(local, first);
  push(out, "abc");
  EXPECT_EQ(out.unacked(local), 3u);
  out.acknowledge(local, 10);  // more than owed
  EXPECT_EQ(out.unacked(local), 0u);
  out.acknowledge(SubscriberKey::remote(4), 10);  // nobody: nothing happens
  EXPECT_FALSE(out.has_subscriber(SubscriberKey::remote(4)));

  // A second desktop attach replaces the first: the first hears nothing more.
  auto second = channel();
  ASSERT_TRUE(out.replay(local, second));
  push(out, "def");
  EXPECT_EQ(first->bytes(), "abc");
  EXPECT_EQ(second->bytes(), "abcdef");
  // The replay charged the second view for 3 bytes that the first had already acknowledged, and
  // the push added 3 more.
  EXPECT_EQ(out.unacked(local), 6u);

  // A failed send removes the subscriber; a closed output refuses attaches.
  second->close_without_notice();
  push(out, "g");
  EXPECT_FALSE(out.has_subscriber(local));
  out.close();
  EXPECT_FALSE(out.replay(local, channel()));
}

TEST(TerminalOutput, FrameGoesToEverySubscriberWithoutCounting) {
  auto a = channel(), b = channel();
  TerminalOutput out(local, a);
  ASSERT_TRUE(out.replay(SubscriberKey::remote(1), b));
  // A text frame stays out of the byte accounting: it adds neither to the total nor to what a view
  // owes, so no acknowledgement is expected for it.
  out.push(OutputMessage::text(exit_frame(-2, true, std::string("SIGKILL"))));
  EXPECT_EQ(a->json_messages().back().dump(), R"({"code":-2,"early":true,"signal":"SIGKILL","type":"exit"})");
  EXPECT_EQ(b->json_messages().back(), a->json_messages().back());
  EXPECT_EQ(out.unacked(local), 0u);
  EXPECT_EQ(out.total(), 0u);
}

TEST(FlowControl, SlowDesktopViewHoldsUntilItCatchesUp) {
  TerminalOutput out(local, channel());
  push(out, std::string(kFlowLimit + 1, 'x'));
  auto f = pump_waits(out);
  EXPECT_FALSE(released(f, 150));
  out.acknowledge(local, 100000);  // still over the resume mark: no wake-up yet
  EXPECT_FALSE(released(f, 150));
  // This leaves exactly kFlowResume bytes owed, which is low enough. The first acknowledgement had
  // already brought the count under kFlowLimit, but a pump that is waiting goes by the lower mark.
  out.acknowledge(local, kFlowLimit + 1 - kFlowResume - 100000);
  EXPECT_TRUE(released(f));
}

// Each of these used to leave a pump waiting for a view that will never
// acknowledge again.
TEST(FlowControl, ViewsThatLeaveNeverWedgeThePump) {
  struct Case {
    const char* name;
    std::function<void(TerminalOutput&, RecordingChannel&)> leave;
  };
  std::vector<Case> cases = {
      {"detached", [](TerminalOutput& o, RecordingChannel&) { o.remove_subscriber(local); }},
      {"page gone, ack lost", [](TerminalOutput&, RecordingChannel& c) { c.close_without_notice(); }},
      {"replaced by a new attach", [](TerminalOutput& o, RecordingChannel&) { o.replay(local, channel()); }},
      {"reset before a kill", [](TerminalOutput& o, RecordingChannel&) { o.wake_all_waiters(); }},
  };
  for (auto& c : cases) {
    auto view = channel();
    TerminalOutput out(local, view);
    push(out, std::string(kFlowLimit + 10, 'y'));
    auto f = pump_waits(out);
    ASSERT_FALSE(released(f, 100)) << c.name;
    // In the lost-page case nothing is called on the output after the channel closes, so the wait
    // has to find that out by itself.
    c.leave(out, *view);
    EXPECT_TRUE(released(f, 4000)) << c.name;
  }
}

TEST(FlowControl, DoubleAcksAndEvictedBytesDoNotWedge) {
  // Acknowledging the same bytes twice bottoms out at zero.
  TerminalOutput out(local, channel());
  push(out, std::string(1000, 'a'));
  out.acknowledge(local, 1000);
  out.acknowledge(local, 1000);
  EXPECT_EQ(out.unacked(local), 0u);
  auto f = pump_waits(out);
  EXPECT_TRUE(released(f));

  // Output produced while no view could take it and then evicted from the
  // ring is never owed by a view that attaches later.
  auto gone = channel();
  gone->close_without_notice();
  TerminalOutput lonely(local, gone);
  // A million bytes pass through the ring while nobody receives them. The later view owes only the
  // kReplayCapacity bytes still there, which is within the flow limit, so the pump goes on.
  for (int i = 0; i < 10; ++i) push(lonely, std::string(100000, 'b'));
  auto view = channel();
  ASSERT_TRUE(lonely.replay(local, view));
  EXPECT_EQ(lonely.unacked(local), kReplayCapacity);
  auto g = pump_waits(lonely);
  EXPECT_TRUE(released(g));
}

TEST(FlowControl, AcksDuringASlowReplayAreCountedWithoutDeadlock) {
  TerminalOutput out(local, channel());
  push(out, std::string(200000, 'r'));
  auto view = channel();
  // Holding the channel keeps the replay stuck inside its send. If replay kept a lock that
  // acknowledge needs during that send, the acknowledgement below would time out.
  view->hold(true);
  auto attach = std::async(std::launch::async, [&] { return out.replay(local, view); });
  ASSERT_TRUE(view->wait_holding());
  // The replay is being sent; the page acknowledges what it already has.
  auto ack = std::async(std::launch::async, [&] { out.acknowledge(local, 50000); });
  EXPECT_EQ(ack.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  view->hold(false);
  EXPECT_TRUE(attach.get());
  // 200000 replayed less 50000 acknowledged midway. Charging the view only after the send would
  // lose the acknowledgement and leave 200000.
  EXPECT_EQ(out.unacked(local), 150000u);
}

TEST(FlowControl, LaggingPhoneIsDroppedAndOthersGoOn) {
  auto desk = channel(), phone = channel();
  TerminalOutput out(local, desk);
  out.lag_drop_after = std::chrono::milliseconds(200);
  ASSERT_TRUE(out.replay(SubscriberKey::remote(7), phone));
  push(out, std::string(kFlowLimit + 1, 'p'));
  // The desktop is now caught up, so only the phone's debt holds the pump. It is still held after
  // 50 ms; once the 200 ms are over, the phone is removed and told why.
  out.acknowledge(local, kFlowLimit + 1);
  auto f = pump_waits(out);
  EXPECT_FALSE(released(f, 50));
  EXPECT_TRUE(released(f, 3000));
  EXPECT_FALSE(out.has_subscriber(SubscriberKey::remote(7)));
  EXPECT_TRUE(out.has_subscriber(local));
  ASSERT_FALSE(phone->json_messages().empty());
  EXPECT_EQ(phone->json_messages().back(), json({{"type", "detached"}, {"reason", "lagged"}}));
}

}  // namespace

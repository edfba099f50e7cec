// A view whose page goes away (a reload) releases a pump held by that view at
// once, not at the flow control's next periodic look.
#include <gtest/gtest.h>

#include <future>

#include "fakes/recording_channel.h"
#include "workspace/terminal/terminal_output.h"

using namespace velmor;
using namespace velmor::terminal;
using velmor::fakes::RecordingChannel;

namespace {

TEST(TerminalOutput, ClosedViewWakesTheHeldPumpAtOnce) {
  for (bool replayed : {false, true}) {
    auto first = std::make_shared<RecordingChannel>(7);
    TerminalOutput out(SubscriberKey::local(), first);
    // Longer than the test waits: only the close can release the pump in time.
    out.lag_drop_after = std::chrono::minutes(5);
    auto view = first;
    if (replayed) {
      view = std::make_shared<RecordingChannel>(7);
      ASSERT_TRUE(out.replay(SubscriberKey::local(), view));
    }
    out.push(OutputMessage::output(std::string(kFlowLimit + 1, 'x')));
    auto pump = std::async(std::launch::async, [&out] { out.wait_for_room(); });
    ASSERT_EQ(pump.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "not held";
    view->close();
    EXPECT_EQ(pump.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "replayed " << replayed;
    pump.wait();
    EXPECT_FALSE(out.has_subscriber(SubscriberKey::local()));
  }
}

TEST(OutputChannel, CloseCallbackRunsOnceAndAtOnceWhenAlreadyClosed) {
  RecordingChannel ch(7);
  int calls = 0;
  ch.on_closed([&] { ++calls; });
  ch.close();
  EXPECT_EQ(calls, 1);
  ch.on_closed([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

}  // namespace

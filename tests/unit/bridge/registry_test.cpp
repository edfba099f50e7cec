/*
 * Drives the device registry and the connection records with plain JSON and in-memory queues,
 * without a socket. Pairing messages go in through the registry and are read back from the shared
 * PairedDevices. Revocations and broadcasts are observed on the BridgeConnection objects
 * registered in BridgeSessions: their closing flag, wake signal, close frame and outgoing queue.
 * The last tests take a connection and a wake signal on their own and pin down when a full queue
 * or an oversized message closes a connection.
 */
#include <gtest/gtest.h>

#include "app/i18n.h"
#include "bridge/bridge_connection.h"
#include "bridge/device_registry.h"

namespace velmor::bridge {
namespace {

using json = nlohmann::json;

// The registry gets the same two shared objects that the tests hold, so a change made through it
// can be checked from outside and connections can be registered behind its back.
struct RegistryFixture : ::testing::Test {
  std::shared_ptr<BridgeSessions> sessions = std::make_shared<BridgeSessions>();
  std::shared_ptr<PairedDevices> devices = std::make_shared<PairedDevices>();
  BridgeDeviceRegistry registry{sessions, devices, 3720};
};

TEST_F(RegistryFixture, DesktopIdentityOnlyReplacedByAQualifyingValue) {
  // Blanks around both values are dropped, Unicode ones too: the no-break space and the em space
  // around "Mesa" are gone in the stored name.
  registry.desktop_info(json{{"id", " pc "}, {"name", "\u00a0Mesa\u2003"}});
  ASSERT_TRUE(devices->desktop());
  EXPECT_EQ(*devices->desktop(), (DeviceIdentity{"pc", "Mesa"}));
  // Each of these four is ignored as a whole: no name, an id of blanks, an id that is a number,
  // and a payload that is no object. A partial update would have mixed "other" with "Mesa".
  registry.desktop_info(json{{"id", "other"}});
  registry.desktop_info(json{{"id", "   "}, {"name", "x"}});
  registry.desktop_info(json{{"id", 1}, {"name", "x"}});
  registry.desktop_info(json::array());
  EXPECT_EQ(*devices->desktop(), (DeviceIdentity{"pc", "Mesa"}));
}

TEST_F(RegistryFixture, UpsertReplaceRenameRules) {
  // Id and key are stored trimmed, so later lookups and renames have to use "d1", not " d1 ".
  registry.upsert_device(json{{"id", " d1 "}, {"name", "Phone"}, {"deviceKey", " key "}});
  EXPECT_EQ(devices->devices(), (std::vector<PairedDevice>{{"d1", "Phone", "key"}}));
  // A revoked device in an upsert leaves the listed entry alone.
  registry.upsert_device(json{{"id", "d1"}, {"name", "Other"}, {"deviceKey", "k2"}, {"revoked", true}});
  registry.upsert_device(json{{"id", "d1"}, {"name", "Other"}});  // no key
  EXPECT_EQ(devices->devices(), (std::vector<PairedDevice>{{"d1", "Phone", "key"}}));
  // The id matches without the blanks it was stored without.
  EXPECT_TRUE(devices->lookup_paired_device(std::string("d1")).device);

  // A payload without a devices array is not read as an empty list, so the paired phone stays. An
  // array that is really empty clears the list, as the end of this test shows.
  registry.replace_devices(json{{"devices", "x"}});
  registry.replace_devices(json::object());
  EXPECT_EQ(devices->devices().size(), 1u);
  // Of two entries with the id "a" the later one wins. "revoked" counts when it is the boolean
  // true, so "b" with the text "yes" stays and "c" is left out; the bare string is skipped without
  // spoiling the rest.
  registry.replace_devices(
      json{{"devices",
            json::array({json{{"id", "a"}, {"name", "A"}, {"deviceKey", "1"}},
                         json{{"id", "a"}, {"name", "A2"}, {"deviceKey", "2"}},
                         json{{"id", "b"}, {"name", "B"}, {"deviceKey", "3"}, {"revoked", "yes"}},
                         json{{"id", "c"}, {"name", "C"}, {"deviceKey", "4"}, {"revoked", true}}, json("junk")})}});
  EXPECT_EQ(devices->devices(), (std::vector<PairedDevice>{{"a", "A2", "2"}, {"b", "B", "3"}}));

  // Renaming an unknown id adds no entry, while an empty name is taken over as it is.
  registry.rename_device("zzz", "nobody");
  registry.rename_device("a", "");
  EXPECT_EQ(devices->devices(), (std::vector<PairedDevice>{{"a", "", "2"}, {"b", "B", "3"}}));

  registry.replace_devices(json{{"devices", json::array()}});
  EXPECT_TRUE(devices->devices().empty());
}

TEST_F(RegistryFixture, RevocationClosesOnlyThatDevicesConnections) {
  // Two connections share the device id but have their own subscriber ids, so the revocation must
  // match by device and not stop at the first hit.
  auto phone_a = std::make_shared<BridgeConnection>(std::string("d1"), 1);
  auto phone_b = std::make_shared<BridgeConnection>(std::string("d1"), 2);
  auto other = std::make_shared<BridgeConnection>(std::string("d2"), 3);
  auto token = std::make_shared<BridgeConnection>(std::nullopt, 4);
  for (auto& c : {phone_a, phone_b, other, token}) sessions->register_connection(c->subscriber_id, c);

  // No list entry at all: the connections that presented the id still close.
  registry.revoke_device("d1");
  for (auto& c : {phone_a, phone_b}) {
    EXPECT_TRUE(c->closing.load());
    EXPECT_TRUE(c->wake.pending());
    auto frame = c->take_close_frame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->code, 4401);
    EXPECT_EQ(frame->reason, "Dispositivo revogado.");
    EXPECT_FALSE(c->take_close_frame());  // taken once
  }
  EXPECT_FALSE(other->closing.load());
  EXPECT_FALSE(token->closing.load());
  registry.revoke_device("");
  EXPECT_FALSE(token->closing.load());  // a token connection has no device id to match
}

TEST_F(RegistryFixture, BroadcastReachesEveryoneEvenWhenOneOverflows) {
  auto fast = std::make_shared<BridgeConnection>(std::nullopt, 1);
  auto full = std::make_shared<BridgeConnection>(std::nullopt, 2);
  sessions->register_connection(1, fast);
  sessions->register_connection(2, full);
  // With the queue filled to its capacity, the push made by the broadcast is the one that fails.
  for (size_t i = 0; i < kOutgoingCapacity; ++i) ASSERT_TRUE(full->outgoing.try_push(WsMessage{false, "x"}));

  sessions->broadcast_event("pty://exit", R"({"id":1})");
  auto got = fast->outgoing.try_pop();
  ASSERT_TRUE(got);
  // The payload is inserted as JSON, not as a quoted string: the object {"id":1} appears unescaped
  // in the event.
  EXPECT_EQ(got->data, R"({"type":"event","name":"pty://exit","payload":{"id":1}})");
  EXPECT_FALSE(fast->closing.load());
  EXPECT_TRUE(full->closing.load());  // lagging: closed through its wake signal
  EXPECT_TRUE(full->wake.pending());

  sessions->unregister_connection(1);
  sessions->unregister_connection(2);
  sessions->broadcast_event("pty://exit", "{}");  // nobody connected: nothing happens
  EXPECT_EQ(sessions->size(), 0u);
}

TEST(BridgeConnectionRecord, QueueingRules) {
  app::set_current_locale("en");
  BridgeConnection conn(std::nullopt, 1);
  // A message of exactly kMaxMessageBytes still passes; the next one, a single byte longer, closes
  // the connection.
  EXPECT_TRUE(map_bridge_send_error(conn, WsMessage{false, std::string(kMaxMessageBytes, 'a')}).ok());
  auto too_long = map_bridge_send_error(conn, WsMessage{false, std::string(kMaxMessageBytes + 1, 'a')});
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(error_text(too_long.error()), "Connection closed because it fell behind.");
  EXPECT_TRUE(conn.closing.load());
  // This one is short enough, but the connection is already closing, so the error differs from the
  // one that caused the closing.
  auto after = map_bridge_send_error(conn, WsMessage{false, "x"});
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(error_text(after.error()), "The connection to the computer is closed.");

  // A second connection is needed because the first accepts nothing more. Here the count is the
  // limit: kOutgoingCapacity messages fit and the next one closes it.
  BridgeConnection busy(std::nullopt, 2);
  for (size_t i = 0; i < kOutgoingCapacity; ++i) ASSERT_TRUE(map_bridge_send_error(busy, WsMessage{false, "m"}).ok());
  auto lagging = map_bridge_send_error(busy, WsMessage{false, "result"});
  ASSERT_FALSE(lagging.ok());
  EXPECT_EQ(error_text(lagging.error()), "Connection closed because it fell behind.");
  EXPECT_EQ(error_text(map_bridge_send_error(busy, WsMessage{false, "late"}).error()),
            "The connection to the computer is closed.");
  app::set_current_locale("pt-BR");
}

TEST(BridgeConnectionRecord, WakeSignalKeepsOneNotification) {
  WakeSignal wake;
  int woken = 0;
  wake.set_waker([&] { ++woken; });
  // The waker runs for each notify, but the pending mark does not count: two notifies give two
  // wake-ups and a single successful take.
  wake.notify();
  wake.notify();
  EXPECT_EQ(woken, 2);
  EXPECT_TRUE(wake.take());
  EXPECT_FALSE(wake.take());
}

}  // namespace
}  // namespace velmor::bridge

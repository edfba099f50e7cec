/*
 * Pins down the bridge's wire format in both directions. Incoming text goes through
 * parse_incoming, which yields either a Hello or a Call, or nothing when the text breaks the
 * format. Outgoing frames are compared as whole strings, so member order and explicit nulls are
 * part of the contract. Channel bytes travel separately as binary messages that start with the
 * channel number.
 */
#include <gtest/gtest.h>

#include <variant>

#include "bridge/protocol.h"

namespace velmor::bridge {
namespace {

TEST(BridgeProtocol, HelloAndCallParse) {
  // Unknown members such as extra are skipped, whatever their type.
  auto hello = parse_incoming(R"({"type":"hello","version":1,"extra":[1,2]})");
  ASSERT_TRUE(hello && std::holds_alternative<Hello>(*hello));
  EXPECT_EQ(std::get<Hello>(*hello).version, 1u);

  // Version 2 parses although the welcome frame announces 1, so judging the version is left to the
  // code that receives the Hello. A null token counts as absent, whereas a number there is
  // refused.
  auto v2 = parse_incoming(R"({"type":"hello","version":2,"token":null,"client":"phone"})");
  ASSERT_TRUE(v2);
  EXPECT_EQ(std::get<Hello>(*v2).version, 2u);

  // The largest 64-bit unsigned id must survive exactly; passing through a double would round it.
  // One more is a parse failure in the next test.
  auto call = parse_incoming(R"({"type":"call","id":18446744073709551615,"cmd":"pty_list"})");
  ASSERT_TRUE(call && std::holds_alternative<Call>(*call));
  EXPECT_EQ(std::get<Call>(*call).id, 18446744073709551615ull);
  EXPECT_EQ(std::get<Call>(*call).args, nlohmann::json::object());  // absent args: {}

  auto with_array = parse_incoming(R"({"type":"call","id":3,"cmd":"x","args":[1]})");
  ASSERT_TRUE(with_array);
  EXPECT_TRUE(std::get<Call>(*with_array).args.is_array());  // refused later, not a parse failure
}

TEST(BridgeProtocol, ParseFailures) {
  // The version must be an integer that fits 32 unsigned bits, which rules out "1", -1, 1.0 and
  // 4294967296. Known members may appear only once, type is case-sensitive, and the text must be a
  // single object with nothing after it.
  const char* bad[] = {
      R"({"type":"hello","version":"1"})",
      R"({"type":"hello"})",
      R"({"type":"hello","version":-1})",
      R"({"type":"hello","version":1.0})",
      R"({"type":"hello","version":4294967296})",
      R"({"type":"hello","version":1,"version":1})",
      R"({"type":"hello","version":1,"token":5})",
      R"({"type":"hello","version":1,"client":{}})",
      R"({"type":"Hello","version":1})",
      R"({"version":1})",
      R"({"type":"call","id":1})",
      R"({"type":"call","cmd":"pty_list"})",
      R"({"type":"call","id":18446744073709551616,"cmd":"x"})",
      R"({"type":"call","id":1,"cmd":"x","args":{},"args":{}})",
      R"({"type":"call","id":1,"cmd":7})",
      R"([{"type":"hello","version":1}])",
      R"({"type":"hello","version":1} {})",
      "not json",
      "",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_incoming(text)) << text;
  // A repeated member that is not one of the listed ones is ignored.
  EXPECT_TRUE(parse_incoming(R"({"type":"hello","version":1,"x":1,"x":2})"));
}

TEST(BridgeProtocol, FramesAreExact) {
  // Missing identities are written as null, not left out.
  EXPECT_EQ(welcome_frame("token", std::nullopt, std::nullopt),
            R"({"type":"welcome","version":1,"auth":"token","user":null,"device":null,"desktop":null,)"
            R"("capabilities":["pty"],"features":["terminal-mobile-v1"]})");
  EXPECT_EQ(welcome_frame("device", DeviceIdentity{"d1", "Phone"}, DeviceIdentity{"pc", "Desk"}),
            R"({"type":"welcome","version":1,"auth":"device","user":null,"device":{"id":"d1","name":"Phone"},)"
            R"("desktop":{"id":"pc","name":"Desk"},"capabilities":["pty"],"features":["terminal-mobile-v1"]})");
  // Result frames come out with sorted keys at every level, so z, given first, ends up last.
  EXPECT_EQ(result_ok_frame(7, nlohmann::json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}),
            R"({"id":7,"ok":true,"type":"result","value":{"a":{"b":3,"y":2},"z":1}})");
  EXPECT_EQ(result_error_frame(8, "Não"), R"({"error":"Não","id":8,"ok":false,"type":"result"})");
  // The message is JSON text placed in the frame as it stands: b stays before a, unlike in a
  // result frame. Event payloads work the same way.
  EXPECT_EQ(channel_frame(5, R"({"b":1,"a":2})"), R"({"type":"channel","channel":5,"message":{"b":1,"a":2}})");
  EXPECT_EQ(detached_notice(4294967295u),
            R"({"type":"channel","channel":4294967295,"message":{"type":"detached","reason":"lagged"}})");
  EXPECT_EQ(event_frame("pty://exit", R"({"id":1,"code":0,"signal":null,"early":false})"),
            R"({"type":"event","name":"pty://exit","payload":{"id":1,"code":0,"signal":null,"early":false}})");
}

TEST(BridgeProtocol, ChannelBytesSplitAtTheChunkSize) {
  // No data gives no message at all, not a bare header.
  EXPECT_TRUE(channel_byte_messages(1, "").empty());
  auto one = channel_byte_messages(0x01020304, std::string(kChannelChunkBytes, 'x'));
  ASSERT_EQ(one.size(), 1u);
  // A full chunk is 1,048,512 data bytes plus the 4-byte channel number, high byte first.
  EXPECT_EQ(one[0].size(), 1'048'516u);
  EXPECT_EQ(one[0].substr(0, 4), std::string("\x01\x02\x03\x04", 4));
  // One byte over the chunk size starts a second message with its own header, 4 + 1 = 5 bytes.
  auto two = channel_byte_messages(9, std::string(kChannelChunkBytes + 1, 'y'));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].size(), 1'048'516u);
  // The explicit length keeps the zero bytes, at which a plain literal would end.
  EXPECT_EQ(two[1], std::string("\0\0\0\x09y", 5));
}

}  // namespace
}  // namespace velmor::bridge

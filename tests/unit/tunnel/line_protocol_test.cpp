/*
 * Tests the rules for the JSON lines exchanged with the sidecar, without starting a process.
 * Requests go through encode_request_line, which returns one line or a TunnelError; output goes
 * through decode_output_line, which yields a response, an event or an InvalidLine with a reason.
 * The remaining tests cover what is decided about decoded or named things: whether a hello is
 * acceptable, which page event a sidecar event becomes, and which method names are reserved. Error
 * texts are compared in full, so changing a message means changing its row here.
 */
#include <gtest/gtest.h>

#include "tunnel/line_protocol.h"
#include "tunnel/supervisor.h"
#include "tunnel/tunnel_error.h"

namespace velmor::tunnel {
namespace {

using json = nlohmann::json;

// Turns the decoded variant into text for the table below. A line that is wrongly accepted gives
// "<a frame>", which matches no expected reason and so shows up plainly in the failure.
std::string reason_of(std::string_view line) {
  auto f = decode_output_line(line);
  if (auto* bad = std::get_if<InvalidLine>(&f)) return bad->reason;
  return "<a frame>";
}

TEST(RequestLine, CompactMembersInOrderWithOneLineFeed) {
  // The arguments are given as b, a and come out as a, b, since nlohmann::json keeps object keys
  // sorted. The outer members are not sorted: id, cmd, args is the order of the protocol.
  auto line = encode_request_line(7, "net.start", json{{"b", 1}, {"a", "x"}});
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(*line, "{\"id\":7,\"cmd\":\"net.start\",\"args\":{\"a\":\"x\",\"b\":1}}\n");
}

TEST(RequestLine, SizeLimitIsOnTheTextBeforeTheLineFeed) {
  // {"id":1,"cmd":"x","args":{"p":"..."}} — pad the text to exactly the limit.
  const std::string frame = "{\"id\":1,\"cmd\":\"x\",\"args\":{\"p\":\"\"}}";
  // The frame above already holds the empty value's quotes, and 'a' needs no escape, so one more
  // letter is one more byte. The padded text therefore has exactly kMaxRequestBytes bytes.
  std::string pad(kMaxRequestBytes - frame.size(), 'a');
  auto exact = encode_request_line(1, "x", json{{"p", pad}});
  ASSERT_TRUE(exact.ok());
  // The extra byte is the line feed, which does not count towards the limit.
  EXPECT_EQ(exact->size(), kMaxRequestBytes + 1);
  EXPECT_EQ(exact->back(), '\n');
  auto over = encode_request_line(1, "x", json{{"p", pad + "a"}});
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(std::get<TunnelError>(over.error()), errors::rpc_too_large());
  EXPECT_EQ(std::get<TunnelError>(over.error()).message, "requisição stdio maior que 256 KiB");
}

TEST(RequestLine, RefusedRequests) {
  struct Case {
    uint64_t id;
    std::string method;
    json args;
    std::string message;
  };
  // The first four rows break the shape: id zero, an empty method, or arguments that are not an
  // object. The last has a good shape but holds bytes that are not UTF-8, so it fails only when
  // turned into text and gets its own message under the same code.
  const std::vector<Case> cases = {
      {0, "x", json::object(), "requisição stdio inválida"},
      {1, "", json::object(), "requisição stdio inválida"},
      {1, "x", nullptr, "requisição stdio inválida"},
      {1, "x", json::array(), "requisição stdio inválida"},
      {1, "x", json{{"bad", std::string("\xff\xfe")}}, "não foi possível codificar a requisição stdio"},
  };
  for (const auto& c : cases) {
    auto r = encode_request_line(c.id, c.method, c.args);
    ASSERT_FALSE(r.ok()) << c.message;
    const auto& e = std::get<TunnelError>(r.error());
    EXPECT_EQ(e.code, "rpc_invalid");
    EXPECT_EQ(e.message, c.message);
    EXPECT_FALSE(e.retryable);
  }
}

TEST(OutputLine, ValidFrames) {
  auto ok = decode_output_line(R"({"id":3,"ok":true,"result":{}})");
  ASSERT_TRUE(std::holds_alternative<ResponseFrame>(ok));
  EXPECT_EQ(std::get<ResponseFrame>(ok).id, 3u);

  // A null result beside the error is accepted, as if the member were absent.
  auto failed =
      decode_output_line(R"({"id":4,"ok":false,"error":{"code":"x","message":"y","retryable":true},"result":null})");
  ASSERT_TRUE(std::holds_alternative<ResponseFrame>(failed));
  EXPECT_EQ(std::get<ResponseFrame>(failed).error, (TunnelError{"x", "y", true}));

  // This is 2^64 - 1, the largest id that fits in 64 bits. The same number plus one is refused in
  // the table of invalid lines.
  auto big = decode_output_line(R"({"id":18446744073709551615,"ok":true,"result":0})");
  ASSERT_TRUE(std::holds_alternative<ResponseFrame>(big));

  auto ev = decode_output_line(R"({"event":"net.state","data":null,"ts":"t"})");
  ASSERT_TRUE(std::holds_alternative<EventFrame>(ev));
  EXPECT_TRUE(std::get<EventFrame>(ev).data.is_null());
}

TEST(OutputLine, InvalidLinesAndTheirReasons) {
  // Two stages show in the reasons. Unknown, duplicate or wrongly typed members make a frame
  // "inválido"; a well-formed one is then checked for sense. So {"id":1,"ok":true} is
  // "inconsistente", because success needs a result that is not null, and an event with an empty
  // name or ts is "incompleto". Anything that is not an event, even the array [1,2], is judged as
  // a response.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "quadro stdio vazio ou maior que 256 KiB"},
      {"{not json", "quadro stdio inválido"},
      {"{\"id\":1,\"ok\":true,\"result\":\"\xff\"}", ""},  // not UTF-8: no reason text
      {R"({"event":"x","data":1})", "evento stdio inválido"},
      {R"({"event":"x","data":1,"ts":"t","extra":1})", "evento stdio inválido"},
      {R"({"event":5,"data":1,"ts":"t"})", "evento stdio inválido"},
      {R"({"event":"x","data":1,"ts":"t","ts":"u"})", "evento stdio inválido"},
      {R"({"event":"","data":1,"ts":"t"})", "evento stdio incompleto"},
      {R"({"event":"x","data":1,"ts":""})", "evento stdio incompleto"},
      {R"([1,2])", "resposta stdio inválida"},
      {R"({"id":1,"ok":true,"result":{},"more":1})", "resposta stdio inválida"},
      {R"({"id":-1,"ok":true,"result":{}})", "resposta stdio inválida"},
      {R"({"id":1.5,"ok":true,"result":{}})", "resposta stdio inválida"},
      {R"({"id":18446744073709551616,"ok":true,"result":{}})", "resposta stdio inválida"},
      {R"({"id":1,"ok":"true","result":{}})", "resposta stdio inválida"},
      {R"({"id":1,"ok":false,"error":{"code":"x","message":"y"}})", "resposta stdio inválida"},
      {R"({"id":1,"ok":false,"error":{"code":"x","message":"y","retryable":true,"z":1}})", "resposta stdio inválida"},
      {R"({"id":1,"ok":false,"error":{"code":"x","code":"x","message":"y","retryable":true}})",
       "resposta stdio inválida"},
      {R"({"id":1,"id":1,"ok":true,"result":{}})", "resposta stdio inválida"},
      {R"({"id":1,"ok":true})", "resposta stdio inconsistente"},
      {R"({"id":1,"ok":true,"result":null})", "resposta stdio inconsistente"},
      {R"({"id":0,"ok":true,"result":{}})", "resposta stdio inconsistente"},
      {R"({"id":1,"ok":false})", "resposta stdio inconsistente"},
      {R"({"id":1,"ok":true,"result":{},"error":{"code":"x","message":"y","retryable":true}})",
       "resposta stdio inconsistente"},
  };
  for (const auto& [line, reason] : cases) EXPECT_EQ(reason_of(line), reason) << line;
}

TEST(OutputLine, DuplicateKeysInsideDataAreNotTheFramesOwn) {
  // Duplicates are refused among the frame's members and inside its error object, but data is
  // passed on as content and not held to that rule.
  auto ev = decode_output_line(R"({"event":"x","data":{"a":1,"a":2},"ts":"t"})");
  EXPECT_TRUE(std::holds_alternative<EventFrame>(ev));
}

TEST(Hello, ValidityTable) {
  auto hello = [](json data) { return EventFrame{"hello", std::move(data), "t"}; };
  // The one accepted hello. The rows below change a single member of a copy, so a refusal can only
  // come from that member.
  json good = {{"protocol", 1}, {"version", "1.0"}, {"tailscale", "x"}, {"pid", 42}};
  EXPECT_TRUE(is_valid_hello(hello(good)));
  EXPECT_FALSE(is_valid_hello(EventFrame{"Hello", good, "t"}));
  // The number 1.0 compares equal to 1 in nlohmann::json, so its refusal shows that the protocol
  // must also be stored as an integer.
  for (auto [key, value] : std::vector<std::pair<std::string, json>>{{"protocol", 2},
                                                                     {"protocol", 1.0},
                                                                     {"protocol", "1"},
                                                                     {"version", 1},
                                                                     {"tailscale", nullptr},
                                                                     {"pid", -1}}) {
    json d = good;
    d[key] = value;
    EXPECT_FALSE(is_valid_hello(hello(d))) << key << "=" << value;
  }
  json missing = good;
  missing.erase("tailscale");
  EXPECT_FALSE(is_valid_hello(hello(missing)));
}

TEST(TunnelErrors, SerialisedWithCodeMessageRetryableInOrder) {
  EXPECT_EQ(serialize_tunnel_error(TunnelError{"x", "y", true}).dump(),
            R"({"code":"x","message":"y","retryable":true})");
  EXPECT_EQ(errors::stdin_closed("Broken pipe").message, "O sidecar fechou a entrada stdio: Broken pipe");
  // The last argument is the wait in seconds; the seconds are printed as given, without
  // conversion.
  EXPECT_EQ(errors::restart_limit(10, 10, 476).message,
            "O núcleo do túnel falhou 10 vezes em 10 min. Nova tentativa em 476 s.");
  EXPECT_EQ(errors::internal("x").message, "A operação do túnel foi interrompida: x");
  EXPECT_TRUE(errors::internal("x").retryable);
}

TEST(PageEvents, NamesByPrefix) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"pair.", "tunnel://pair"},
      {"pair.completed", "tunnel://pair"},
      {"Pair.completed", "tunnel://state"},
      {"pair", "tunnel://state"},
      {"devices.", "tunnel://devices"},
      {"devices.changed", "tunnel://devices"},
      {"session.opened", "tunnel://devices"},
      {"session", "tunnel://state"},
      {"net.state", "tunnel://state"},
      {"tunnel.state", "tunnel://state"},
      {"", "tunnel://state"},
  };
  for (const auto& [name, page] : cases) EXPECT_EQ(tunnel_app_event_name(name), page) << name;
}

TEST(ReservedMethods, WholeNameCaseSensitive) {
  // The match is on the whole name: neither the shorter "edge" nor "edge.stop" with a space behind
  // it is reserved.
  for (auto m : {"hello", "shutdown", "edge.serve", "edge.stop"}) EXPECT_TRUE(is_reserved_method(m));
  for (auto m : {"Hello", "SHUTDOWN", "edge.Serve", "edge.stop ", "edge", "net.start"})
    EXPECT_FALSE(is_reserved_method(m));
}

}  // namespace
}  // namespace velmor::tunnel

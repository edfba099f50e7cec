/*
 * Parses each phone text and turns a valid call straight into an error frame under the call's own
 * id, queued on the connection the intake co-owns; no call is started or kept, so closing has
 * nothing to stop.
 */
#include "bridge/call_intake.h"

#include <variant>

#include "app/i18n.h"
#include "bridge/protocol.h"

namespace velmor::bridge {
namespace {

class UnavailableCalls : public CallIntake {
 public:
  explicit UnavailableCalls(std::shared_ptr<BridgeConnection> conn) : conn_(std::move(conn)) {}

  std::optional<std::string> handle_phone_text(std::string_view text) override {
    auto incoming = parse_incoming(text);
    // Ruling out a Hello here is what lets std::get<Call> below succeed; on a Hello it would
    // throw.
    if (!incoming || std::holds_alternative<Hello>(*incoming)) return std::string("mensagem fora do protocolo");
    const auto& call = std::get<Call>(*incoming);
    const char* key = call.args.is_object() ? "native.error.desktopOnly" : "native.error.argumentsInvalid";
    (void)map_bridge_send_error(*conn_, WsMessage{false, result_error_frame(call.id, app::tr(key))});
    return std::nullopt;
  }
  void close() override {}

 private:
  std::shared_ptr<BridgeConnection> conn_;
};

}  // namespace

CallIntakeFactory unavailable_call_intake() {
  return [](std::shared_ptr<BridgeConnection> conn) -> Result<std::unique_ptr<CallIntake>> {
    return std::unique_ptr<CallIntake>(std::make_unique<UnavailableCalls>(std::move(conn)));
  };
}

}  // namespace velmor::bridge

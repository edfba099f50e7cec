// What a connection does with a phone's text messages after the welcome. The
// connection task hands every text message to its connection's intake; the
// intake answers calls through the connection's outgoing queue and never runs
// them on the connection task.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/bridge_connection.h"
#include "common/result.h"

namespace velmor::bridge {

class CallIntake {
 public:
  virtual ~CallIntake() = default;
  // Nothing when the loop goes on; otherwise the close reason
  // ("mensagem fora do protocolo", "id de chamada repetido").
  virtual std::optional<std::string> handle_phone_text(std::string_view text) = 0;
  // The connection is ending: queued calls are skipped, running ones finish
  // and their results are dropped.
  virtual void close() = 0;
};

// Makes a connection's intake in the connection's set-up; an error (its
// worker could not start) ends the connection at once.
using CallIntakeFactory = std::function<Result<std::unique_ptr<CallIntake>>(std::shared_ptr<BridgeConnection>)>;

// The intake while no phone command is wired: a valid call is answered with
// the text of "native.error.desktopOnly" (an `args` that is not an object
// with "native.error.argumentsInvalid"); a hello or anything that is not a
// valid message closes the connection.
CallIntakeFactory unavailable_call_intake();

}  // namespace velmor::bridge

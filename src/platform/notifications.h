// Desktop notifications with a title and a body. The core talks to the
// interface; the desktop implementation speaks to the session bus's
// notification server through libnotify.
#pragma once

#include <memory>
#include <string>

namespace velmor::platform {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows one notification. Empty on success, otherwise the error's text.
  virtual std::string show(const std::string& title, const std::string& body) = 0;
};

// The session bus's notification server, named after the application.
std::shared_ptr<Notifier> desktop_notifier(const std::string& app_name = "Velmor");

}  // namespace velmor::platform

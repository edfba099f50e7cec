// The quit question as a GTK message dialog: warning icon, no owner window,
// not modal, so the event loop keeps running while it shows.
#pragma once

#include <memory>

#include "app/quit.h"
#include "host/gtk_host.h"

namespace velmor::host {

class GtkQuitDialog : public app::QuitDialog {
 public:
  explicit GtkQuitDialog(std::weak_ptr<GtkHost> host) : host_(std::move(host)) {}
  bool show(const app::QuitTexts& texts, std::function<void(bool)> answer) override;

 private:
  std::weak_ptr<GtkHost> host_;
};

// A response counts as confirmation for the confirm button, or a plain OK or Yes.
bool is_quit_confirmation(int gtk_response);

}  // namespace velmor::host

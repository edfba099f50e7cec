/*
 * Decides whether a quit request exits directly or asks first. A flag shared with the dialog's
 * answer admits one question at a time, and every way a question can end, including a failure to
 * show it, must clear that flag.
 */
#include "app/quit.h"

#include "app/i18n.h"

namespace velmor::app {

QuitTexts quit_texts(size_t open) {
  QuitTexts t;
  std::string first =
      open == 1 ? tr("native.quit.openOne") : tr("native.quit.openMany", {{"count", std::to_string(open)}});
  t.message = first + " " + tr("native.quit.detail");
  t.title = tr("native.quit.title");
  t.confirm = tr("native.quit.confirm");
  t.cancel = tr("native.quit.cancel");
  return t;
}

QuitController::QuitController(OpenTerminals open_terminals, std::shared_ptr<QuitDialog> dialog,
                               RequestExit request_exit)
    : open_terminals_(std::move(open_terminals)), dialog_(std::move(dialog)), request_exit_(std::move(request_exit)) {}

void QuitController::confirm_quit() {
  std::optional<size_t> open = open_terminals_ ? open_terminals_() : std::nullopt;
  // A missing terminal manager counts as no open terminals.
  if (!open || *open == 0) {
    if (request_exit_) request_exit_(0);
    return;
  }
  // exchange() tests and sets in one step, so two requests cannot both pass.
  if (dialog_open_->exchange(true)) return;  // one question at a time

  // The answer captures copies instead of this, so it stays valid if the controller is destroyed
  // first.
  auto flag = dialog_open_;
  auto request_exit = request_exit_;
  bool shown = false;
  try {
    shown = dialog_ && dialog_->show(quit_texts(*open), [flag, request_exit](bool confirmed) {
      flag->store(false);
      if (confirmed && request_exit) request_exit(0);
    });
  } catch (...) {
    shown = false;
  }
  // Nothing is showing, so nothing would ever clear the flag: without this the
  // window could never be closed again.
  if (!shown) dialog_open_->store(false);
}

}  // namespace velmor::app

// The quit question: closing the main window (or the page's app_request_quit)
// exits at once when no terminal is open, and otherwise asks, one dialog at a
// time, before it requests the exit.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmor::app {

struct QuitTexts {
  std::string title;
  std::string message;  // the count sentence, a blank, the detail
  std::string confirm;
  std::string cancel;
};

// The texts for `open` terminals in the current locale.
QuitTexts quit_texts(size_t open);

// A warning dialog with a confirm and a cancel button, owned by no window, that
// does not block the event loop.
class QuitDialog {
 public:
  virtual ~QuitDialog() = default;
  // Shows the question; `answer` is later called once with true for the
  // confirmation. False when the dialog could not be shown (then `answer` is
  // never called).
  virtual bool show(const QuitTexts& texts, std::function<void(bool confirmed)> answer) = 0;
};

class QuitController {
 public:
  // The number of open terminals, or nothing when there is no terminal manager.
  using OpenTerminals = std::function<std::optional<size_t>()>;
  using RequestExit = std::function<void(int code)>;

  QuitController(OpenTerminals open_terminals, std::shared_ptr<QuitDialog> dialog, RequestExit request_exit);

  // On the event loop's thread. Exits at once with no terminal open; otherwise
  // shows the question unless one is already showing.
  void confirm_quit();

  bool dialog_open() const { return dialog_open_->load(); }

 private:
  OpenTerminals open_terminals_;
  std::shared_ptr<QuitDialog> dialog_;
  RequestExit request_exit_;
  // Shared with the dialog's answer, which may outlive a call.
  std::shared_ptr<std::atomic<bool>> dialog_open_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace velmor::app

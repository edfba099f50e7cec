// The file-system change notifier as the watcher sees it: folders watched one
// level deep, events with a kind, a detail and the affected paths.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmor::workspace {

enum class NotifyKind { Any, Access, Create, Modify, Remove, Other };
// Create and remove use Any/File/Folder/Other; modify uses Any/Data/Metadata/Name/Other.
enum class NotifyDetail { Any, File, Folder, Data, Metadata, Name, Other };

struct NotifierEvent {
  enum class Type {
    Event,     // a change: kind, detail, paths
    Error,     // the notifier failed; `error` describes it
    Overflow,  // events were lost (the kernel queue overflowed)
  };
  Type type = Type::Event;
  NotifyKind kind = NotifyKind::Any;
  NotifyDetail detail = NotifyDetail::Any;
  std::vector<std::string> paths;
  std::string error;
};

using NotifierCallback = std::function<void(NotifierEvent)>;

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Watches the folder's direct entries. The error is a description of the refusal.
  virtual std::optional<std::string> watch(const std::string& folder) = 0;
  // Stops watching the folder; failures are ignored.
  virtual void unwatch(const std::string& folder) = 0;
};

}  // namespace velmor::workspace

// Managed states: registered once by type, handed to commands by reference.
// Every state class names itself with `static constexpr const char* kStateType`.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace velmor::app {

class StateRegistry {
 public:
  template <class T>
  void manage(std::shared_ptr<T> state) {
    put(T::kStateType, std::static_pointer_cast<void>(std::move(state)));
  }
  template <class T>
  std::shared_ptr<T> get() const {
    return std::static_pointer_cast<T>(find(T::kStateType));
  }
  void put(std::string_view type, std::shared_ptr<void> state) {
    std::unique_lock lk(mu_);
    states_.emplace(std::string(type), std::move(state));  // first registration wins
  }
  std::shared_ptr<void> find(std::string_view type) const {
    std::shared_lock lk(mu_);
    auto it = states_.find(std::string(type));
    return it == states_.end() ? nullptr : it->second;
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<void>> states_;
};

}  // namespace velmor::app

// Environment variables set or cleared for one scope, given back as they were
// when the scope ends.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace velmor::fakes {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // One variable set (or cleared, with no value) from the start.
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets `name`, or clears it when there is no value; the value it had before
  // the first change is the one given back.
  void set(const std::string& name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  // The same from a C string; a null one clears.
  void set(const std::string& name, const char* value) {
    set(name, value ? std::optional<std::string>(value) : std::nullopt);
  }
  void unset(const std::string& name) { set(name, std::nullopt); }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace velmor::fakes

// The desktop's credential store (the freedesktop Secret Service through
// libsecret), behind an interface so tests can put a failing store in its place.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace velmor::platform {

// What deleting one stored password came to.
struct SecretClearOutcome {
  enum class Kind {
    Removed,      // a stored password was deleted
    Absent,       // nothing was stored under that name
    Unavailable,  // the store itself cannot be reached (no service, no session bus, time ran out)
    Failed,       // the store is there but refused or failed the deletion
  };
  Kind kind = Kind::Absent;
  std::string detail;  // the store's own description for Unavailable and Failed
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Deletes the password stored for (service, user). Gives up after `limit`
  // (an unlock prompt nobody answers must not hold the caller for ever).
  virtual SecretClearOutcome clear_password(const std::string& service, const std::string& user,
                                            std::chrono::milliseconds limit) = 0;
};

// The Secret Service on the session bus. Entries match by the attributes
// "service" and "user" whatever schema stored them.
std::shared_ptr<SecretStore> make_libsecret_store();

}  // namespace velmor::platform

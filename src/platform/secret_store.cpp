/*
 * Deletes a password from the desktop's secret service through libsecret, within a time limit.
 * clear_password() first connects to the service and then clears by the service and user
 * attributes, both blocking calls that share one GCancellable. A helper thread cancels that object
 * when the limit passes, which makes the pending call fail, and its fired flag tells a timeout
 * from other errors.
 */
#include "platform/secret_store.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <libsecret/secret.h>

namespace velmor::platform {

namespace {

// The attributes an entry is found by; the schema's own name is not matched, so
// entries written by other tools with the same attributes are found too.
const SecretSchema* api_key_schema() {
  static const SecretSchema schema = {"com.halventlab.velmor.Password",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

struct GObjectUnref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
struct GErrorFree {
  void operator()(GError* e) const {
    if (e) g_error_free(e);
  }
};

// Cancels `cancellable` when `limit` passes before disarm() is called.
class CancelTimer {
 public:
  CancelTimer(GCancellable* cancellable, std::chrono::milliseconds limit)
      : thread_([this, cancellable, limit](std::stop_token st) {
          std::unique_lock lk(mu_);
          // The predicate is always false, so the wait ends only at the limit or on a stop
          // request. It returns false for both, hence the extra check.
          if (!cv_.wait_for(lk, st, limit, [] { return false; }) && !st.stop_requested()) {
            // Set before the cancel, so that a caller whose libsecret call returns because of it
            // already finds fired() true.
            fired_ = true;
            g_cancellable_cancel(cancellable);
          }
        }) {}
  // This is what disarms the timer: the stop request wakes the wait at once, and the thread is
  // then joined, so no cancel can come after destruction.
  ~CancelTimer() { thread_.request_stop(); }
  CancelTimer(const CancelTimer&) = delete;
  CancelTimer& operator=(const CancelTimer&) = delete;
  bool fired() {
    std::lock_guard lk(mu_);
    return fired_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool fired_ = false;
  // Being last, it is also initialised last: the thread starts only once the mutex, condition
  // variable and flag exist.
  std::jthread thread_;  // last member: joined before the rest goes
};

class LibsecretStore final : public SecretStore {
 public:
  SecretClearOutcome clear_password(const std::string& service, const std::string& user,
                                    std::chrono::milliseconds limit) override {
    std::unique_ptr<GCancellable, GObjectUnref> cancellable(g_cancellable_new());
    SecretClearOutcome out;
    {
      // One limit covers both calls: of 5000 ms, a connection that takes 2000 leaves 3000 for the
      // clearing. The cancellable is declared outside this scope because the timer's thread uses
      // it until joined.
      CancelTimer timer(cancellable.get(), limit);
      GError* raw = nullptr;
      // Reaching the service first tells "no store" apart from "the store failed".
      std::unique_ptr<SecretService, GObjectUnref> svc(
          secret_service_get_sync(SECRET_SERVICE_NONE, cancellable.get(), &raw));
      std::unique_ptr<GError, GErrorFree> err(raw);
      if (!svc) {
        out.kind = SecretClearOutcome::Kind::Unavailable;
        out.detail = timer.fired() ? expired(limit) : (err ? err->message : "serviço de segredos indisponível");
        return out;
      }
      // GLib expects the error location to hold null on entry.
      raw = nullptr;
      gboolean removed = secret_password_clear_sync(api_key_schema(), cancellable.get(), &raw, "service",
                                                    service.c_str(), "user", user.c_str(), nullptr);
      err.reset(raw);
      // The error decides, not the timer: a limit that passes just after a successful clear does
      // not turn it into a timeout.
      if (err) {
        bool timed_out = timer.fired();
        out.kind = timed_out ? SecretClearOutcome::Kind::Unavailable : SecretClearOutcome::Kind::Failed;
        out.detail = timed_out ? expired(limit) : err->message;
        return out;
      }
      // FALSE without an error means that no entry matched.
      out.kind = removed ? SecretClearOutcome::Kind::Removed : SecretClearOutcome::Kind::Absent;
    }
    return out;
  }

 private:
  static std::string expired(std::chrono::milliseconds limit) {
    // Whole seconds, rounded down: 5000 ms reads as "5 s".
    return "o serviço de segredos não respondeu em " + std::to_string(limit.count() / 1000) + " s";
  }
};

}  // namespace

std::shared_ptr<SecretStore> make_libsecret_store() { return std::make_shared<LibsecretStore>(); }

}  // namespace velmor::platform

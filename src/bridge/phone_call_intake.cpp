/*
 * Runs a connection's text messages through parsing, the allow-list, the id check and the permit
 * limits, then packs an accepted call into a CallJob. Ordered commands go to the connection's
 * CallWorker thread and the others to run_blocking_; both paths end in run_job, which dispatches,
 * sends the frame and frees the id. Ids in flight sit in the connection's active_calls under
 * calls_mu, while permits travel inside the job. The factory calls start() before it hands an
 * intake out, since queued jobs wait for that thread.
 */
#include "bridge/phone_call_intake.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include "app/i18n.h"
#include "app/runtime.h"
#include "bridge/protocol.h"

namespace velmor::bridge {
namespace {

using json = nlohmann::json;

// One permit, given back when its holder goes.
class Permit {
 public:
  // Moving empties the source's pointer, so one taken permit is given back once however often it
  // changes hands. Assign only to an empty Permit: assignment drops the old pointer without
  // calling give_back().
  Permit() = default;
  explicit Permit(std::shared_ptr<CallPermits> from) : from_(std::move(from)) {}
  Permit(Permit&&) = default;
  Permit& operator=(Permit&&) = default;
  ~Permit() {
    if (from_) from_->give_back();
  }

 private:
  std::shared_ptr<CallPermits> from_;
};

// Holds its own connection reference and dispatcher copy, so a job on the blocking pool needs
// nothing from the PhoneCalls that made it. The permits make it move-only and stay taken until it
// is destroyed, after run_job has returned.
struct CallJob {
  std::string cmd;
  json args;
  uint64_t id = 0;
  Permit connection_permit;
  Permit bridge_permit;
  std::shared_ptr<BridgeConnection> conn;
  CallDispatcher dispatcher;
};

// Whatever the dispatcher or the encoding of its result throws becomes an error frame, so the
// phone still gets an answer. The id is erased after the send, and also when closing skips the
// call; until then a second call with that id counts as a duplicate.
void run_job(CallJob& job) {
  if (!job.conn->closing.load()) {
    std::string frame;
    try {
      auto result = job.dispatcher(job.conn, job.cmd, std::move(job.args));
      frame = result ? result_ok_frame(job.id, *result) : result_error_frame(job.id, error_text(result.error()));
    } catch (...) {
      frame = result_error_frame(job.id, app::tr("native.error.responseEncoding"));
    }
    (void)map_bridge_send_error(*job.conn, WsMessage{false, std::move(frame)});
  }
  std::lock_guard lk(job.conn->calls_mu);
  job.conn->active_calls.erase(job.id);
}

// The connection's worker: ordered calls, one after another. Its queue has
// room for as many jobs as the connection may have in flight, so handing a
// job over never waits.
class CallWorker {
 public:
  explicit CallWorker(size_t capacity) : capacity_(capacity) {}

  void start() {
    thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
  }

  bool push(CallJob&& job) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || jobs_.size() >= capacity_) return false;
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
    return true;
  }

  // Queued jobs are skipped (the connection is closing) and the thread ends.
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_one();
  }

  std::jthread take_thread() { return std::move(thread_); }

 private:
  void loop(std::stop_token stop) {
    for (;;) {
      std::optional<CallJob> job;
      {
        std::unique_lock lk(mu_);
        // request_stop() does not notify cv_, so the one-second limit bounds how long an idle
        // worker can miss it.
        cv_.wait_for(lk, std::chrono::seconds(1), [&] { return !jobs_.empty() || closed_ || stop.stop_requested(); });
        // Jobs come before the closed_ check: a closed queue is still drained through run_job,
        // which frees the ids, and the thread returns once it is empty.
        if (!jobs_.empty()) {
          job.emplace(std::move(jobs_.front()));
          jobs_.pop_front();
        } else if (closed_ || stop.stop_requested()) {
          return;
        }
      }
      if (job) {
        try {
          run_job(*job);
        } catch (...) {
        }
      }
    }
  }

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<CallJob> jobs_;
  bool closed_ = false;
  // Declared last and so destroyed first: the jthread joins while the mutex and queue that loop()
  // uses still exist.
  std::jthread thread_;
};

class PhoneCalls : public CallIntake {
 public:
  PhoneCalls(std::shared_ptr<BridgeConnection> conn, CallDispatcher dispatcher,
             std::shared_ptr<CallPermits> bridge_permits, const PhoneCallOptions& options)
      : conn_(std::move(conn)),
        dispatcher_(std::move(dispatcher)),
        bridge_permits_(std::move(bridge_permits)),
        connection_permits_(std::make_shared<CallPermits>(options.per_connection)),
        run_blocking_(options.run_blocking),
        worker_(std::make_shared<CallWorker>(options.per_connection)) {
    if (!run_blocking_)
      run_blocking_ = [](std::function<void()> fn) { app::Runtime::shared().spawn_blocking(std::move(fn)); };
  }

  ~PhoneCalls() override {
    close();
    auto thread = worker_->take_thread();
    if (thread.joinable()) {
      thread.request_stop();
      thread.join();
    }
  }

  void start() { worker_->start(); }

  std::optional<std::string> handle_phone_text(std::string_view text) override {
    auto incoming = parse_incoming(text);
    if (!incoming || std::holds_alternative<Hello>(*incoming)) return std::string("mensagem fora do protocolo");
    auto& call = std::get<Call>(*incoming);
    if (!call.args.is_object()) {
      answer(call.id, app::tr("native.error.argumentsInvalid"));
      return std::nullopt;
    }
    if (!is_mobile_allowed_command(call.cmd)) {
      answer(call.id, app::tr("native.error.desktopOnly"));
      return std::nullopt;
    }
    {
      std::lock_guard lk(conn_->calls_mu);
      // Registered after the checks above, so a call they refuse leaves no id to erase.
      if (!conn_->active_calls.insert(call.id).second) return std::string("id de chamada repetido");
    }
    Permit connection_permit;
    Permit bridge_permit;
    // With 16 permits per connection and 16 calls in flight, a 17th fails here and leaves the
    // bridge count alone. If only the bridge has run out, connection_permit gives its permit back
    // on return.
    bool taken = connection_permits_->try_take();
    if (taken) connection_permit = Permit(connection_permits_);
    taken = taken && bridge_permits_->try_take();
    if (taken) bridge_permit = Permit(bridge_permits_);
    if (!taken) {
      {
        // Erased before the answer goes out, so a phone that retries at once with the same id is
        // not taken for a duplicate.
        std::lock_guard lk(conn_->calls_mu);
        conn_->active_calls.erase(call.id);
      }
      answer(call.id, app::tr("native.error.tooManyCalls"));
      return std::nullopt;
    }
    CallJob job{std::move(call.cmd),
                std::move(call.args),
                call.id,
                std::move(connection_permit),
                std::move(bridge_permit),
                conn_,
                dispatcher_};
    if (is_ordered_command(job.cmd)) {
      // Copied first because a successful push() moves the job away; a failed one leaves it here,
      // to return its permits at scope exit.
      const uint64_t id = job.id;
      if (!worker_->push(std::move(job))) {
        // The worker is gone: the job goes (with its permits) and so does the connection.
        {
          std::lock_guard lk(conn_->calls_mu);
          conn_->active_calls.erase(id);
        }
        conn_->close_from_desktop();
      }
      return std::nullopt;
    }
    // std::function needs a copyable target and CallJob is move-only, hence the shared_ptr.
    auto shared = std::make_shared<CallJob>(std::move(job));
    run_blocking_([shared] {
      try {
        run_job(*shared);
      } catch (...) {
      }
    });
    return std::nullopt;
  }

  // May run again from the destructor: the thread has then been moved out, so nothing more is
  // handed over.
  void close() override {
    worker_->close();
    // The worker finishes its running call on its own; it is joined off the
    // connection's thread so that a slow call never holds up the others.
    auto thread = worker_->take_thread();
    if (thread.joinable()) {
      auto holder = std::make_shared<std::jthread>(std::move(thread));
      // Keeps the queue and mutex alive for the thread even if this PhoneCalls is destroyed before
      // the join ends.
      auto worker = worker_;
      run_blocking_([holder, worker] {
        holder->request_stop();
        holder->join();
      });
    }
  }

 private:
  void answer(uint64_t id, const std::string& error) {
    (void)map_bridge_send_error(*conn_, WsMessage{false, result_error_frame(id, error)});
  }

  std::shared_ptr<BridgeConnection> conn_;
  CallDispatcher dispatcher_;
  std::shared_ptr<CallPermits> bridge_permits_;
  std::shared_ptr<CallPermits> connection_permits_;
  std::function<void(std::function<void()>)> run_blocking_;
  std::shared_ptr<CallWorker> worker_;
};

}  // namespace

bool CallPermits::try_take() {
  size_t n = free_.load();
  // A failed exchange reloads n. If two callers race for the last permit, the loser sees 0 and
  // returns false, so the count cannot wrap below zero.
  while (n > 0)
    if (free_.compare_exchange_weak(n, n - 1)) return true;
  return false;
}

void CallPermits::give_back() { free_.fetch_add(1); }

CallIntakeFactory phone_call_intake(CallDispatcher dispatcher, std::shared_ptr<CallPermits> bridge_permits,
                                    PhoneCallOptions options) {
  // Made once per factory, outside the lambda, so the connections it serves draw on the same
  // count.
  if (!bridge_permits) bridge_permits = std::make_shared<CallPermits>(kCallsPerBridge);
  return [dispatcher = std::move(dispatcher), bridge_permits,
          options](std::shared_ptr<BridgeConnection> conn) -> Result<std::unique_ptr<CallIntake>> {
    try {
      auto intake = std::make_unique<PhoneCalls>(std::move(conn), dispatcher, bridge_permits, options);
      intake->start();
      return std::unique_ptr<CallIntake>(std::move(intake));
    } catch (const std::exception& e) {
      return text_error(e.what());
    }
  };
}

}  // namespace velmor::bridge

/*
 * Runs the page's tunnel requests as blocking calls and turns results, errors and exceptions into
 * answers. A call is checked, then sent over the ready sidecar connection, which is first started
 * under start_lock if there is none; successful results pass through the supervisor's hooks on the
 * way back. The diagnosis runs a separate process and the key deletion touches the credential
 * store and a file, so neither needs a running sidecar.
 */
#include "tunnel/tunnel_commands.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "app/dispatcher.h"
#include "common/folders.h"
#include "common/text.h"
#include "platform/process/run_child.h"
#include "platform/secret_store.h"
#include "tunnel/supervisor.h"
#include "tunnel/tunnel_error.h"

namespace velmor::tunnel {

namespace {

using json = nlohmann::json;

// The doctor prints one JSON object; far larger output is not a report.
constexpr size_t kDoctorOutputCap = 16 * 1024 * 1024;

app::Answer answer_of(Result<json> r) {
  if (!r) return app::Answer::fail(r.error());
  return app::Answer::json(std::move(r).value());
}

// A body that throws answers tunnel_internal, never a bare text.
template <class Fn>
app::Answer guarded(Fn&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return app::Answer::fail(errors::internal(e.what()));
  } catch (...) {
    return app::Answer::fail(errors::internal("falha desconhecida"));
  }
}

}  // namespace

Result<json> tunnel_call_blocking(TunnelSupervisor& sup, const std::string& command, json args) {
  // Both refusals come before any start, so a bad call launches no sidecar. The object check must
  // also precede the key assignments below, which throw on an array or a string.
  if (is_reserved_method(command)) return errors::command_sensitive();
  if (!args.is_object()) return errors::args_invalid();
  const auto& cfg = sup.config();
  if (command == "net.start") {
    // These keys overwrite whatever the page sent under the same names. The path is converted
    // because nlohmann::json throws when it serialises invalid UTF-8.
    args["staticDir"] = text::lossy_utf8(cfg.static_dir.string());
    args["bridgeUrl"] = "http://127.0.0.1:" + std::to_string(cfg.bridge_port);
    args["proxySecret"] = cfg.proxy_secret;
  }
  if (sup.stopping.load()) return errors::stopping();

  {
    // Held across check and start: of two calls arriving together, the second waits, finds the
    // connection ready and starts nothing. It is released before the request, so a slow reply does
    // not block other callers here.
    std::lock_guard start(sup.start_lock);
    if (!sup.ready_connection()) {
      auto started = sup.ensure_running();
      if (!started) {
        const auto& err = std::get<TunnelError>(started.error());
        // A start refused by the limit schedules no restart, nor does a failure during shutdown.
        // Other failures do, but this caller still gets the error at once.
        if (err.code != "tunnel_restart_limit" && !sup.stopping.load()) sup.schedule_restart();
        return err;
      }
    }
  }
  // Asked again because the sidecar can end once the lock is released.
  auto conn = sup.ready_connection();
  if (!conn) return errors::unavailable();

  const auto limit = sup.timings().call_limit;
  auto result = sup.send_request(*conn, command, std::move(args), limit);
  if (!result) return result;
  sup.result_hooks(command, result.value());
  if (command == "net.start") {
    // A failure here is ignored and the net.start result still returned, but the caller waits for
    // it: with the default 30 s limit, both requests together can take about 60 s.
    auto devices = sup.send_request(*conn, "devices.list", json::object(), limit);
    if (devices) sup.result_hooks("devices.list", devices.value());
  }
  return result;
}

Result<json> tunnel_doctor_blocking(const TunnelSupervisor& sup, std::chrono::milliseconds limit) {
  const auto& cfg = sup.config();
  process::RunRequest req;
  req.program = cfg.sidecar_path.string();
  req.args = {"doctor", "--state-dir", cfg.state_dir.string()};
  push_tor_bin_arg(req.args, cfg.tor_path);
  req.limits.timeout = limit;
  req.limits.stdout_cap = kDoctorOutputCap;
  req.limits.stderr_cap = 0;
  // run_child starts it in its own session and kills the whole session when the
  // run ends or its time runs out.
  auto run = process::run_child(req);
  if (!run) return errors::doctor_unavailable(error_text(run.error()));
  // The message shows whole seconds: 60000 ms reads 60 s, and 1500 ms reads 1 s because
  // duration_cast truncates.
  if (run->timed_out)
    return errors::doctor_unavailable("o diagnóstico não terminou em " +
                                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                                      " s");
  if (run->stdout_capped) return errors::doctor_invalid();
  json report;
  try {
    report = json::parse(run->out);
  } catch (const json::exception&) {
    return errors::doctor_invalid();
  }
  if (!report.is_object()) return errors::doctor_invalid();
  return report;
}

Status tunnel_delete_api_key_blocking(const TunnelSupervisor& sup, platform::SecretStore& store,
                                      std::chrono::milliseconds limit) {
  std::optional<TunnelError> failure;
  auto cleared = store.clear_password(kAppIdentifier, kApiKeyUser, limit);
  using Kind = platform::SecretClearOutcome::Kind;
  if (cleared.kind == Kind::Unavailable) failure = errors::keyring_store_unavailable(cleared.detail);
  if (cleared.kind == Kind::Failed) failure = errors::keyring_delete_failed(cleared.detail);

  // The fallback file goes in every case. A link or a folder there is not ours
  // to touch; a regular file that stays on disk must not be answered as removed.
  const std::string path = sup.config().api_key_file.string();
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // unlink stands first in the condition so that it runs even after a store error. That earlier
    // error is the one reported, and ENOENT counts as removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && !failure)
      failure = errors::keyring_delete_failed(path + ": " + std::strerror(errno));
  }
  if (failure) return *failure;
  return ok_status();
}

void register_commands(app::Dispatcher& d) {
  d.set_body("tunnel_call", [](app::Invocation& inv) {
    return guarded([&] {
      auto sup = inv.state<TunnelSupervisor>();
      return answer_of(tunnel_call_blocking(*sup, inv.text("command"), inv.json_arg("args")));
    });
  });
  d.set_body("tunnel_doctor", [](app::Invocation& inv) {
    return guarded([&] { return answer_of(tunnel_doctor_blocking(*inv.state<TunnelSupervisor>())); });
  });
  d.set_body("tunnel_delete_api_key", [](app::Invocation& inv) {
    return guarded([&] {
      auto sup = inv.state<TunnelSupervisor>();
      auto store = sup->secret_store ? sup->secret_store : platform::make_libsecret_store();
      auto done = tunnel_delete_api_key_blocking(*sup, *store);
      if (!done) return app::Answer::fail(done.error());
      return app::Answer::json(nullptr);
    });
  });
}

}  // namespace velmor::tunnel

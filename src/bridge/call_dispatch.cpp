/*
 * Runs the calls a phone makes by name and turns their results into JSON. dispatch_bridge_call
 * checks the name against the command table, finds the handler, builds a CallContext and catches
 * what the handler throws. Handlers read their arguments through the call_args readers and return
 * the first error met. The terminal handlers share the connection's channel_bindings map, from
 * terminal id to output channel, which is used under bindings_mu. A connection can start closing
 * during a call, so handlers that attach or take a view check closing after their work and undo
 * it.
 */
#include "bridge/call_dispatch.h"

#include <any>
#include <vector>

#include "app/command_table.h"
#include "app/i18n.h"
#include "bridge/call_args.h"
#include "bridge/channel_sink.h"
#include "bridge/mobile_files.h"
#include "notch/usage/usage_cache.h"
#include "prefs/agent_profile_ops.h"
#include "notch/usage/commands/agent_profile_list.h"
#include "prefs/prefs_state.h"
#include "workspace/files/folder_browser.h"
#include "workspace/terminal/agent_launch.h"
#include "workspace/terminal/presentation.h"
#include "workspace/terminal/terminal_input.h"
#include "workspace/terminal/terminal_manager.h"
#include "workspace/terminal/terminal_metrics.h"
#include "workspace/terminal/terminal_spawn.h"
#include "workspace/terminal/view_lease.h"

namespace velmor::bridge {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using terminal::SubscriberKey;
using terminal::TerminalManager;

// Holds references, so it must not outlive the dispatch_bridge_call frame that made it. Handlers
// run within that frame, and remote() names the calling connection wherever the terminal code asks
// for a subscriber.
struct CallContext {
  const BridgeServices& services;
  const std::shared_ptr<BridgeConnection>& conn;
  const json& args;
  const TerminalManager& terminals() const { return *services.terminals; }
  SubscriberKey remote() const { return SubscriberKey::remote(conn->subscriber_id); }
};

// Unwraps an argument or returns its error from the handler.
#define TRY_ARG(var, expr)                                            \
  auto var##_read = (expr);                                           \
  if (!var##_read) return BridgeCallResult::fail(var##_read.error()); \
  auto var = std::move(var##_read).value()

BridgeCallResult fail_key(const char* key) { return BridgeCallResult::fail_text(app::tr(key)); }

BridgeCallResult from_status(const Status& s) {
  if (!s) return BridgeCallResult::fail(s.error());
  return json(nullptr);
}

BridgeCallResult lease_result(const Result<terminal::ViewLease>& r) {
  if (!r) return BridgeCallResult::fail(r.error());
  return sorted_json(terminal::serialize_view_lease(*r));
}

// Drops bindings whose terminal is gone, has ended, or no longer streams to
// this connection (it was dropped for lag, say). The caller holds bindings_mu.
void prune_channel_bindings(const CallContext& c) {
  // erase returns the following element, so the loop steps forward by itself just for the bindings
  // it keeps.
  auto& bindings = c.conn->channel_bindings;
  for (auto it = bindings.begin(); it != bindings.end();) {
    auto handle = c.terminals().terminal_handle(it->first);
    const bool keep = handle && !handle->first->closed() && handle->first->has_subscriber(c.remote());
    it = keep ? std::next(it) : bindings.erase(it);
  }
}

// A subscription made while the connection was closing is taken back.
void undo_remote_attach(const CallContext& c, uint32_t id) {
  // A terminal that is already gone has no subscription left to take back. Otherwise both the
  // output subscription and the connection's views are released; the terminal itself keeps
  // running.
  auto handle = c.terminals().terminal_handle(id);
  if (!handle) return;
  handle->first->remove_subscriber(c.remote());
  terminal::release_views_of_subscriber(c.terminals(), c.conn->subscriber_id);
}

BridgeCallResult pty_spawn(const CallContext& c) {
  // The lock is held until the answer is ready. Pruning, the channel and limit checks, the start
  // and the new binding form one step, so two calls on a connection cannot both claim the same
  // channel or the last free binding.
  std::lock_guard lk(c.conn->bindings_mu);
  if (c.conn->closing.load()) return fail_key("native.error.bridgeDisconnected");
  TRY_ARG(channel, read_channel_ref(c.args, "onOutput"));
  auto sink = open_bridge_channel(c.conn, channel);
  // Pruning must come before the two checks below, or a terminal that has ended would still occupy
  // its channel and count towards the limit.
  prune_channel_bindings(c);
  auto& bindings = c.conn->channel_bindings;
  for (const auto& [tid, ch] : bindings)
    if (ch == channel) return fail_key("native.error.channelOwned");
  if (bindings.size() >= kMaxChannelBindings) return fail_key("native.error.channelLimit");
  TRY_ARG(cwd, read_string(c.args, "cwd"));
  TRY_ARG(tag, read_opt_string(c.args, "tag"));
  TRY_ARG(cols, read_u16(c.args, "cols"));
  TRY_ARG(rows, read_u16(c.args, "rows"));
  TRY_ARG(cursor_row, read_opt_u16(c.args, "cursorRow"));
  TRY_ARG(cursor_col, read_opt_u16(c.args, "cursorCol"));
  // Cursor positions start at 1: an absent value, 0 and 1 all give 1, and 5 stays 5.
  auto cursor = [](std::optional<uint16_t> v) -> uint16_t { return v && *v >= 2 ? *v : 1; };
  terminal::SpawnRequest req;
  req.cwd = std::move(cwd);
  req.cols = cols;
  req.rows = rows;
  req.cursor_row = cursor(cursor_row);
  req.cursor_col = cursor(cursor_col);
  req.tag = tag.value_or("");
  req.remote = c.conn->subscriber_id;
  req.channel = sink;
  auto info = terminal::spawn_terminal(c.terminals(), std::move(req));
  if (!info) return BridgeCallResult::fail(info.error());
  // A binding is recorded after a successful start, so a failed one leaves its channel free for
  // another attempt.
  bindings[info->id] = channel;
  // The connection may have begun to close while the terminal was starting, after the first check
  // had passed. The attachment is then undone, but the terminal is not killed and the call still
  // answers with its info.
  if (c.conn->closing.load()) undo_remote_attach(c, info->id);
  return sorted_json(terminal::serialize_terminal_info(*info));
}

BridgeCallResult pty_attach(const CallContext& c) {
  std::lock_guard lk(c.conn->bindings_mu);
  if (c.conn->closing.load()) return fail_key("native.error.bridgeDisconnected");
  TRY_ARG(channel, read_channel_ref(c.args, "onOutput"));
  auto sink = open_bridge_channel(c.conn, channel);
  TRY_ARG(id, read_u32(c.args, "id"));
  prune_channel_bindings(c);
  auto& bindings = c.conn->channel_bindings;
  // The same terminal may be attached again on the channel it already has. With terminal 4 on
  // channel 7, a call for terminal 4 and channel 7 passes, and one for terminal 5 and channel 7 is
  // refused.
  for (const auto& [tid, ch] : bindings)
    if (ch == channel && tid != id) return fail_key("native.error.channelOwned");
  if (bindings.size() >= kMaxChannelBindings && !bindings.count(id)) return fail_key("native.error.channelLimit");
  auto handle = c.terminals().terminal_handle(id);
  if (!handle) return BridgeCallResult::fail(handle.error());
  // The binding is written after replay succeeds, so a session that has ended leaves the map as it
  // was. An existing binding for this id is then overwritten with the new channel.
  if (!handle->first->replay(c.remote(), sink)) return BridgeCallResult::fail_text(terminal::session_ended());
  bindings[id] = channel;
  if (c.conn->closing.load()) undo_remote_attach(c, id);
  return sorted_json(terminal::serialize_terminal_info(handle->second));
}

BridgeCallResult pty_ack(const CallContext& c) {
  TRY_ARG(id, read_u32(c.args, "id"));
  TRY_ARG(channel, read_opt_u32(c.args, "channel"));
  TRY_ARG(bytes, read_u64(c.args, "bytes"));
  // The lock keeps the binding from changing between the check and the acknowledgement. If
  // terminal 4 has moved from channel 7 to channel 9, a late acknowledgement naming 7 is dropped
  // and not counted against the new stream. Without a channel the terminal id alone decides.
  std::lock_guard lk(c.conn->bindings_mu);
  auto it = c.conn->channel_bindings.find(id);
  // An acknowledgement for output this connection no longer streams is dropped.
  if (it == c.conn->channel_bindings.end() || (channel && *channel != it->second)) return json(nullptr);
  auto handle = c.terminals().terminal_handle(id);
  if (!handle) return BridgeCallResult::fail(handle.error());
  handle->first->acknowledge(c.remote(), bytes);
  return json(nullptr);
}

BridgeCallResult pty_kill(const CallContext& c) {
  TRY_ARG(id, read_u32(c.args, "id"));
  // The terminal is killed before the lock is taken, so other calls on this connection do not wait
  // for it. A failed kill leaves the binding in place; erasing an id that is not bound changes
  // nothing.
  auto killed = terminal::kill_terminal(c.terminals(), id);
  if (!killed) return BridgeCallResult::fail(killed.error());
  std::lock_guard lk(c.conn->bindings_mu);
  c.conn->channel_bindings.erase(id);
  return json(nullptr);
}

BridgeCallResult pty_write(const CallContext& c) {
  TRY_ARG(id, read_u32(c.args, "id"));
  TRY_ARG(data, read_string(c.args, "data"));
  TRY_ARG(binary, read_opt_bool(c.args, "binary"));
  // The phone's text becomes bytes before anything is written, so input that cannot be encoded
  // leaves the terminal untouched.
  auto bytes = terminal::encode_terminal_input(data, binary);
  if (!bytes) return BridgeCallResult::fail(bytes.error());
  return from_status(terminal::write_terminal_input(c.terminals(), id, std::move(*bytes)));
}

// A view call that ran while the connection started closing leaves nothing behind.
BridgeCallResult after_view_call(const CallContext& c, const Result<terminal::ViewLease>& r) {
  // The view call has already run when this test is made, since its result is the argument. On a
  // closing connection the subscriber is detached from all terminals, not just the one named in
  // the call, and the result is still returned.
  if (c.conn->closing.load()) terminal::detach_subscriber_everywhere(c.terminals(), c.conn->subscriber_id);
  return lease_result(r);
}

BridgeCallResult pty_view_claim(const CallContext& c) {
  TRY_ARG(id, read_u32(c.args, "id"));
  TRY_ARG(cols, read_u16(c.args, "cols"));
  TRY_ARG(rows, read_u16(c.args, "rows"));
  return after_view_call(c, terminal::claim_view(c.terminals(), id, c.remote(), cols, rows));
}

BridgeCallResult pty_view_renew(const CallContext& c) {
  TRY_ARG(id, read_u32(c.args, "id"));
  TRY_ARG(lease, read_u64(c.args, "leaseId"));
  TRY_ARG(cols, read_u16(c.args, "cols"));
  TRY_ARG(rows, read_u16(c.args, "rows"));
  return after_view_call(c, terminal::renew_view(c.terminals(), id, c.remote(), lease, cols, rows));
}

BridgeCallResult pty_view_release(const CallContext& c) {
  TRY_ARG(id, read_u32(c.args, "id"));
  TRY_ARG(lease, read_u64(c.args, "leaseId"));
  return after_view_call(c, terminal::release_view(c.terminals(), id, c.remote(), lease));
}

BridgeCallResult pty_list(const CallContext& c) {
  json out = json::array();
  for (const auto& info : c.terminals().list_terminal_infos())
    out.push_back(sorted_json(terminal::serialize_terminal_info(info)));
  return out;
}

BridgeCallResult pty_metrics(const CallContext& c) {
  json out = json::array();
  for (const auto& m : terminal::pty_metrics_collect(c.terminals()))
    out.push_back(sorted_json(terminal::serialize_terminal_metrics(m)));
  return out;
}

BridgeCallResult pty_presentation(const CallContext& c) {
  TRY_ARG(id, read_u32(c.args, "id"));
  // The value is looked up directly because no reader exists for a structured argument. Absent,
  // null and unreadable values end in the same error text.
  auto it = c.args.find("presentation");
  if (it == c.args.end() || it->is_null()) return BridgeCallResult::fail_text(argument_invalid("presentation"));
  auto record = terminal::read_presentation_record(*it);
  if (!record) return BridgeCallResult::fail_text(argument_invalid("presentation"));
  // The record is held in a std::any. The pointer form of any_cast gives null for another type,
  // where the reference form would throw.
  const auto* presentation = std::any_cast<terminal::TerminalPresentation>(&*record);
  if (!presentation) return BridgeCallResult::fail_text(argument_invalid("presentation"));
  auto revision = terminal::set_presentation(c.terminals(), id, *presentation);
  if (!revision) return BridgeCallResult::fail(revision.error());
  return json(*revision);
}

BridgeCallResult pty_launch_agent(const CallContext& c) {
  TRY_ARG(id, read_u32(c.args, "id"));
  TRY_ARG(agent, read_string(c.args, "agent"));
  TRY_ARG(profile, read_string(c.args, "profile"));
  return from_status(terminal::launch_agent_in_terminal(c.terminals(), id, agent, profile));
}

BridgeCallResult ai_usage(const CallContext& c) {
  const auto folders = c.terminals().codex_folders_snapshot();
  return sorted_json(usage::usage_reports_json(usage::ai_usage_reports(*c.services.usage, folders)));
}

BridgeCallResult agent_profiles(const CallContext& c) {
  const auto hooks = c.services.prefs->hooks();
  // The hook may not be set; the profile list is then made with an empty set of folders.
  std::vector<std::filesystem::path> folders;
  if (hooks.codex_folders) folders = hooks.codex_folders();
  auto list = usage::list_agent_profiles(*c.services.prefs, *c.services.usage, folders);
  if (!list) return BridgeCallResult::fail(list.error());
  return sorted_json(usage::agent_profiles_answer(*list));
}

BridgeCallResult agent_profile_select(const CallContext& c) {
  TRY_ARG(agent, read_string(c.args, "agent"));
  TRY_ARG(id, read_string(c.args, "id"));
  return from_status(prefs::select_agent_profile(c.services.app.get(), *c.services.prefs, agent, id));
}

BridgeCallResult agent_profile_create(const CallContext& c) {
  TRY_ARG(agent, read_string(c.args, "agent"));
  TRY_ARG(name, read_string(c.args, "name"));
  auto id = prefs::create_agent_profile(c.services.app.get(), agent, name);
  if (!id) return BridgeCallResult::fail(id.error());
  return json(*id);
}

BridgeCallResult list_dirs(const CallContext& c) {
  TRY_ARG(path, read_opt_string(c.args, "path"));
  auto listing = files::browse_folders(*c.services.prefs, path);
  if (!listing) return BridgeCallResult::fail(listing.error());
  // Reading the folders and writing them as JSON can fail separately. The second failure has its
  // own text, because the listing itself succeeded.
  auto written = files::dir_listing_to_json(*listing);
  if (!written) return fail_key("native.error.responseEncoding");
  return sorted_json(*written);
}

BridgeCallResult list_repo_dirs(const CallContext& c) {
  auto listing = files::scan_repo_dirs(*c.services.prefs);
  if (!listing) return BridgeCallResult::fail(listing.error());
  auto written = files::repo_listing_to_json(*listing);
  if (!written) return fail_key("native.error.responseEncoding");
  return sorted_json(*written);
}

// The terminal's folder, while this connection still follows its output.
Result<std::string> files_root_of_terminal(const CallContext& c, uint32_t id) {
  // The subscription check and the read of the folder happen in one visit to the entry. The folder
  // is returned as a copy, usable after the visit.
  return c.terminals().with_terminal(id, [&](terminal::TerminalEntry& entry) -> Result<std::string> {
    if (!entry.output || !terminal::subscriber_still_attached(*entry.output, c.remote()))
      return text_error(app::tr("native.error.subscribeBeforeFiles"));
    return entry.info.cwd;
  });
}

// The common frame of the two file calls; `run` lists or reads.
BridgeCallResult file_call(const CallContext& c, bool listing) {
  TRY_ARG(id, read_u32(c.args, "id"));
  auto root = files_root_of_terminal(c, id);
  if (!root) return BridgeCallResult::fail(root.error());
  // A missing callback is turned into an error, so it and a failed lookup both give the translated
  // text below; the inner text does not reach the phone.
  auto profile = c.services.profile_folder ? c.services.profile_folder() : text_error("no profile folder");
  if (!profile) return fail_key("native.error.projectsUnavailable");
  MobileResolveInput in;
  in.root = *root;
  in.profile = profile->string();
  in.project_roots = prefs::prefs_snapshot(*c.services.prefs).projectRoots;
  json value;
  // A listing may leave out its path, which is then passed on as empty text. Reading a file
  // requires one.
  if (listing) {
    TRY_ARG(path, read_opt_string(c.args, "path"));
    in.requested = path.value_or("");
    auto result = list_mobile_folder(in);
    if (!result) return BridgeCallResult::fail(result.error());
    json entries = json::array();
    for (const auto& e : result->entries)
      entries.push_back({{"kind", e.folder ? "dir" : "file"}, {"name", e.name}, {"path", e.path}, {"size", e.size}});
    value = {{"entries", std::move(entries)}, {"path", result->path}, {"truncated", result->truncated}};
  } else {
    TRY_ARG(path, read_string(c.args, "path"));
    in.requested = path;
    auto content = read_mobile_file(in);
    if (!content) return BridgeCallResult::fail(content.error());
    // The size must be taken before the next line moves the content away.
    const uint64_t size = content->size();
    value = {{"content", std::move(*content)}, {"path", path}, {"size", size}};
  }
  // The phone may have stopped following the terminal meanwhile.
  auto again = files_root_of_terminal(c, id);
  // A result that was already read is thrown away here when the phone no longer follows the
  // terminal. Just the subscription is checked again; the folder is not compared with the first
  // one.
  if (!again) return BridgeCallResult::fail(again.error());
  return value;
}

BridgeCallResult pty_files_list(const CallContext& c) { return file_call(c, true); }
BridgeCallResult pty_file_read(const CallContext& c) { return file_call(c, false); }

using Handler = BridgeCallResult (*)(const CallContext&);

// One handler per phone command (the command table's phone column and the
// bridge-only calls); a test holds the two lists together.
constexpr std::pair<std::string_view, Handler> kHandlers[] = {
    {"pty_ack", pty_ack},
    {"pty_list", pty_list},
    {"ai_usage", ai_usage},
    {"pty_kill", pty_kill},
    {"pty_write", pty_write},
    {"pty_spawn", pty_spawn},
    {"list_dirs", list_dirs},
    {"pty_attach", pty_attach},
    {"pty_metrics", pty_metrics},
    {"pty_file_read", pty_file_read},
    {"pty_view_claim", pty_view_claim},
    {"pty_view_renew", pty_view_renew},
    {"pty_files_list", pty_files_list},
    {"list_repo_dirs", list_repo_dirs},
    {"agent_profiles", agent_profiles},
    {"pty_view_release", pty_view_release},
    {"pty_presentation", pty_presentation},
    {"pty_launch_agent", pty_launch_agent},
    {"agent_profile_select", agent_profile_select},
    {"agent_profile_create", agent_profile_create},
};

// Names are compared exactly, and an unknown name gives null, which the dispatcher turns into an
// error.
Handler handler_for(std::string_view name) {
  for (const auto& [n, h] : kHandlers)
    if (n == name) return h;
  return nullptr;
}

}  // namespace

bool is_mobile_allowed_command(std::string_view name) { return app::phone_access(name) != app::PhoneAccess::None; }

bool is_ordered_command(std::string_view name) { return app::phone_access(name) == app::PhoneAccess::Ordered; }

// The views point at string literals in the static table, so they stay valid after the vector is
// gone.
std::vector<std::string_view> bridge_handler_names() {
  std::vector<std::string_view> names;
  for (const auto& entry : kHandlers) names.push_back(entry.first);
  return names;
}

// ordered_json keeps the order in which keys were added, while plain json sorts them. Copying
// member by member through each level therefore turns {"b":1,"a":2} into {"a":2,"b":1}; arrays
// keep their order.
json sorted_json(const ojson& value) {
  switch (value.type()) {
    case ojson::value_t::object: {
      json out = json::object();
      for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = sorted_json(it.value());
      return out;
    }
    case ojson::value_t::array: {
      json out = json::array();
      for (const auto& v : value) out.push_back(sorted_json(v));
      return out;
    }
    case ojson::value_t::string:
      return value.get<std::string>();
    case ojson::value_t::boolean:
      return value.get<bool>();
    // Unsigned and signed integers are copied separately, so a value above the int64_t maximum
    // keeps its value.
    case ojson::value_t::number_unsigned:
      return value.get<uint64_t>();
    case ojson::value_t::number_integer:
      return value.get<int64_t>();
    case ojson::value_t::number_float:
      return value.get<double>();
    // JSON null ends here, as do the remaining kinds, such as binary values.
    default:
      return nullptr;
  }
}

BridgeCallResult dispatch_bridge_call(const BridgeServices& services, const std::shared_ptr<BridgeConnection>& conn,
                                      const std::string& name, json args) {
  // The table is asked before the handler list, so having a handler is not enough to open a
  // command to phones. A name the table allows but no handler serves gets the same answer.
  if (!is_mobile_allowed_command(name)) return fail_key("native.error.desktopOnly");
  Handler handler = handler_for(name);
  if (!handler) return fail_key("native.error.desktopOnly");
  // The handlers rely on this check: pty_presentation, for one, uses find on the arguments without
  // testing their type.
  if (!args.is_object()) return fail_key("native.error.argumentsInvalid");
  try {
    // args is this function's own copy, so the reference in the context stays valid for the whole
    // call.
    CallContext context{services, conn, args};
    auto result = handler(context);
    // A value that cannot be written as JSON (text that is not UTF-8) is refused here.
    if (result) (void)result->dump();
    return result;
  } catch (...) {
    // Covers exceptions from the handler as well as from dump(). Since dump() runs after the
    // handler, this error does not mean that the call had no effect.
    return fail_key("native.error.responseEncoding");
  }
}

CallDispatcher make_bridge_dispatcher(std::shared_ptr<const BridgeServices> services) {
  // The captured shared pointer keeps the services alive for as long as a copy of the dispatcher
  // exists.
  return [services](const std::shared_ptr<BridgeConnection>& conn, const std::string& name, json args) {
    return dispatch_bridge_call(*services, conn, name, std::move(args));
  };
}

}  // namespace velmor::bridge

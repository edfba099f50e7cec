// The core's command names, the events the page listens to and the shapes
// they carry: the one place the page spells them (api.js turns each into a call).
/**
 * @typedef {{id:number, tag:string, cwd:string, shell:string, shellFlavor:string, pid:number|null,
 *   alive:boolean, exitCode:number|null, cols:number, rows:number, view?:object, presentation?:object}} TerminalInfo
 * @typedef {{type:"replay", length:number, offset:number} | {type:"exit", code:number, early:boolean, signal:string|null}
 *   | {type:"detached", reason:string}} TerminalFrame  // plus ArrayBuffer output
 * @typedef {{id:number, tag:string, pid:number|null, available:boolean, cpuPercent:number|null,
 *   memoryBytes:number|null, processes:number, foreground?:{pid:number, name:string, command:string,
 *   agent:string|null, stopped:boolean, cwd:string|null, profile:string|null, profileName:string|null}}} TerminalMetrics
 * @typedef {{tag:string, cwd:string, cols:number, rows:number, updatedAtMs:number, historyBytes:number,
 *   resume:{agent:string, sessionId:string, command:string}|null}} SavedTerminal
 * @typedef {{name:string, path:string, kind:string, targetKind:string|null, size:number,
 *   modifiedMs:number|null, hidden:boolean}} DirEntry
 * @typedef {{path:string, entries:DirEntry[], total:number, truncated:boolean}} DirListing
 * @typedef {{path:string, content:string, size:number, modifiedMs:number|null, lineEnding:string}} TextFile
 * @typedef {{path:string, size:number, modifiedMs:number|null}} WrittenFile
 * @typedef {{code:string, message:string}} NativeError  // code "conflict" on a save over a newer file
 * @typedef {{path:string, status:string, staged:boolean, worktree:boolean, original:string|null}} GitChange
 * @typedef {{isRepo:boolean, root:string|null, branch:string|null, detached:boolean, upstream:string|null,
 *   ahead:number, behind:number, changes:GitChange[], truncated:boolean}} GitStatus
 * @typedef {{path:string, diff:string, truncated:boolean, untracked:boolean}} GitDiff
 * @typedef {{root:string, items:{path:string, relative:string, kind:string}[], truncated:boolean}} FindResult
 * @typedef {{id:number, path:string, kind:"changed"|"replaced"|"removed", dir:boolean}} FsChange
 * @typedef {{id:string, provider:string, label:string, account?:string, configDir:string, plan?:string,
 *   fidelity:string, status:{kind:string, sinceMs?:number, message?:string, detail?:string},
 *   windows:{id:string, group?:string, label:string, usedFraction?:number, resetsAtMs?:number, durationMs?:number}[],
 *   headlineId?:string, weeklyId?:string, fetchedAtMs:number, source?:string}} ProviderSnapshot
 * @typedef {{id:string, profileId:string, name:string, detail:string, state:string, waitingFor?:string,
 *   sinceMs:number, pid?:number, cwd?:string, ptyTag?:string}} NotchSession
 * @typedef {{prefs:object, profiles:ProviderSnapshot[], sessions:Object<string,NotchSession[]>,
 *   activity:Object<string,{state:string,count:number,waiting:number,busy:number}>, allProfiles:object[]}} NotchStateAnswer
 * @typedef {{id:string, agent:string, label:string, plan:string|null, isDefault:boolean, active:boolean,
 *   needsLogin:boolean, windows:{id:string,label:string,usedPercent:number,windowMinutes:number|null,
 *   resetsAtMs:number|null}[]}} AgentProfile
 * @typedef {{agent:string, profile:string, configDir:string|null, profileName:string|null, model:string|null,
 *   sessions:{sessionId:string|null, cwd:string|null, model:string|null, contextUsedPercent?:number, updatedAtMs:number}[],
 *   plan:string|null, windows:AgentProfile["windows"], updatedAtMs:number, stale:boolean, source:string}} AgentUsageReport
 * @typedef {{hookPath:string, installed:number, kept:string[], profiles:string[]}} HookInstallResult
 * @typedef {{sessionId:string, port:number, wsUrl:string, pid:number, profileDir:string, binary:string,
 *   portFile:string|null, portOwner:string, portOwnerSession:string|null, downloadsDir:string, globalPort:number}} BrowserSession
 */

// Commands by name. The value is the command's name as the core knows it.
export const COMMANDS = Object.freeze({
  // window and application
  splash_ready: "splash_ready",
  window_grow: "window_grow",
  app_paths: "app_paths",
  app_platform: "app_platform",
  app_set_locale: "app_set_locale",
  app_shell: "app_shell",
  detect_project_roots: "detect_project_roots",
  // terminals
  pty_spawn: "pty_spawn",
  pty_attach: "pty_attach",
  pty_ack: "pty_ack",
  pty_write: "pty_write",
  pty_resize: "pty_resize",
  pty_kill: "pty_kill",
  pty_list: "pty_list",
  pty_saved: "pty_saved",
  pty_saved_history: "pty_saved_history",
  pty_forget: "pty_forget",
  pty_prune: "pty_prune",
  pty_launch_agent: "pty_launch_agent",
  pty_metrics: "pty_metrics",
  pty_presentation: "pty_presentation",
  // files, git, search, docs, preview
  fs_list_dir: "fs_list_dir",
  fs_stat: "fs_stat",
  fs_read_text: "fs_read_text",
  fs_read_image: "fs_read_image",
  fs_write_text: "fs_write_text",
  fs_create_dir: "fs_create_dir",
  fs_create_file: "fs_create_file",
  fs_copy: "fs_copy",
  fs_rename: "fs_rename",
  fs_trash: "fs_trash",
  fs_find: "fs_find",
  fs_watch: "fs_watch",
  fs_unwatch: "fs_unwatch",
  fs_open_default: "fs_open_default",
  fs_reveal: "fs_reveal",
  fs_drag_out: "fs_drag_out",
  list_dirs: "list_dirs",
  list_repo_dirs: "list_repo_dirs",
  git_status: "git_status",
  git_diff: "git_diff",
  docgraph_scan: "docgraph_scan",
  docgraph_cancel: "docgraph_cancel",
  preview_register: "preview_register",
  office_convert: "office_convert",
  // agents, usage and notch
  agent_profiles: "agent_profiles",
  agent_profile_create: "agent_profile_create",
  agent_profile_select: "agent_profile_select",
  ai_usage: "ai_usage",
  ai_install_claude_hook: "ai_install_claude_hook",
  notch_state: "notch_state",
  notch_set_prefs: "notch_set_prefs",
  notch_set_visibility: "notch_set_visibility",
  notch_focus_session: "notch_focus_session",
  notch_refresh: "notch_refresh",
  notch_open_settings: "notch_open_settings",
  // development browser
  browser_list: "browser_list",
  browser_start: "browser_start",
  browser_status: "browser_status",
  browser_stop: "browser_stop",
  // remote access
  tunnel_call: "tunnel_call",
  tunnel_doctor: "tunnel_doctor",
  tunnel_delete_api_key: "tunnel_delete_api_key",
  // preferences
  get_preferences: "get_preferences",
  set_preferences: "set_preferences",
});

// Events the page listens to.
export const EVENTS = Object.freeze({
  ptyExit: "pty://exit",
  ptyView: "pty://view",
  fsChange: "fs://change",
  agentsProfiles: "agents://profiles",
  notchSessions: "notch://sessions",
  notchUsage: "notch://usage",
  notchPrefs: "notch://prefs",
  notchFocusSession: "notch://focus-session",
  notchOpenSettings: "notch://open-settings",
  browserExit: "browser://exit",
  browserInstall: "browser://install",
  tunnelState: "tunnel://state",
  tunnelPair: "tunnel://pair",
  tunnelDevices: "tunnel://devices",
});

// The sidecar methods the remote-access area sends through tunnel_call.
/**
 * @typedef {{kind:"loopback"|"lan"|"tor"|"tailnet", phoneNeeds:string, url?:string, host?:string, port:number, tls:boolean,
 *   fingerprint?:string, ready?:boolean, problem?:string, notice?:string, localPort?:number}} TunnelWay
 * @typedef {{state:"running"|"stopped", desktop:{id:string,name:string}, tailscale:string, listen:TunnelWay[],
 *   tailnet:null|{backendState?:string, name?:string, https?:boolean, problem?:{code:string,message:string,retryable:boolean}},
 *   sessions:number, pairingExpiresAtMs?:number, requireApproval:boolean,
 *   pairRequests:{requestId:string,name:string,address:string,expiresAtMs:number}[]}} TunnelStatus  // net.start, net.stop, net.status, net.refresh
 * @typedef {{code:string, expiresAtMs:number, urls:{kind:string,url:string,phoneNeeds:string,fingerprint?:string}[],
 *   exchange:string, socket:string}} PairingOffer  // pair.start
 * @typedef {{id:string, name:string, deviceKey:string, revoked:boolean, pairedAtMs:number, lastSeenMs:number}} DeviceRecord
 *   // devices.list answers {devices: DeviceRecord[]}; devices.rename one record; devices.revoke {deviceId, revoked}
 */
export const TUNNEL_METHODS = Object.freeze({
  start: "net.start", // {lan?:boolean, tor?:boolean, tailnet?:boolean, tailscaleBin?:string, desktopName?:string, requireApproval?:boolean}
  stop: "net.stop",
  status: "net.status",
  refresh: "net.refresh",
  pair: "pair.start",
  pairCancel: "pair.cancel",
  pairAnswer: "pair.answer", // {requestId, approve:boolean}
  devices: "devices.list",
  rename: "devices.rename", // {deviceId, name}
  revoke: "devices.revoke", // {deviceId}
});

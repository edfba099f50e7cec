// The thin client of window.__VELMOR__: one function per command of
// commands.js (`api.<command>(args)`), the events, output channels and the
// text of an error. The transport (fetch to ipc://, channels) is invoke.js.
import { invoke, listen, Channel } from "./invoke.js";

import { COMMANDS, EVENTS, TUNNEL_METHODS } from "./commands.js";

export { COMMANDS, EVENTS, TUNNEL_METHODS };

// api.pty_list(), api.fs_read_text({path}), ... one function per command.
export const api = Object.freeze(
  Object.fromEntries(Object.values(COMMANDS).map((name) => [name, (args = {}) => invoke(name, args)])),
);

export { listen, Channel };

// The text of any error the core answers: a bare string, {code, message} or
// {code, message, retryable}.
export function errorText(e) {
  if (e == null) return "";
  if (typeof e === "string") return e;
  if (typeof e === "object" && typeof e.message === "string") return e.message;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

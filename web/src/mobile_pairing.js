// The phone page's pairing: the one-time code rides in the address's
// "#pair=" fragment; exchanged at "/pair" it becomes this phone's device id
// and key, kept in the browser and presented in the socket's address.
import { translate } from "./i18n.js";

// The code in a location hash ("#pair=CODE", possibly among other members), or "".
export function pairCodeFrom(hash) {
  const members = new URLSearchParams(String(hash || "").replace(/^#/, ""));
  return (members.get("pair") || "").trim();
}

// The stored device ({deviceId, deviceKey, socket}) when the text holds one.
export function deviceFrom(text) {
  let d;
  try { d = JSON.parse(text); } catch { return null; }
  if (!d || typeof d.deviceId !== "string" || typeof d.deviceKey !== "string" || !d.deviceId || !d.deviceKey)
    return null;
  const socket = typeof d.socket === "string" && d.socket.startsWith("/") ? d.socket : "/pty";
  return { deviceId: d.deviceId, deviceKey: d.deviceKey, socket };
}

// The bridge socket's address on this origin, with the device when there is one.
export function socketUrl(loc, device) {
  const scheme = loc.protocol === "https:" ? "wss" : "ws";
  if (!device) return `${scheme}://${loc.host}/pty`;
  const query = new URLSearchParams({ deviceId: device.deviceId, deviceKey: device.deviceKey });
  return `${scheme}://${loc.host}${device.socket}?${query}`;
}

// What the page says when "/pair" refuses, by the answer's status and the
// error word of its body (the computer's own answer to an approval).
export function pairingRefusal(status, lang = "pt-BR", error = "") {
  if (status === 403 && error === "approval_refused") return translate(lang, "mobile.pair.refusedThere");
  if (status === 403 && error === "approval_timeout") return translate(lang, "mobile.pair.unanswered");
  if (status === 429) return translate(lang, "mobile.pair.tooMany");
  if (status === 403) return translate(lang, "mobile.pair.invalid");
  return translate(lang, "mobile.pair.failed");
}

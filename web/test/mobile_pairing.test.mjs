// The phone page's pairing helpers, without a browser.
import { test } from "node:test";
import assert from "node:assert/strict";
import { pairCodeFrom, deviceFrom, socketUrl, pairingRefusal } from "../src/mobile_pairing.js";

test("the pairing code is the fragment's pair member", () => {
  for (const [hash, code] of [
    ["#pair=AB12CD34", "AB12CD34"],
    ["#x=1&pair=K9%2BQ", "K9+Q"],
    ["#pair=", ""],
    ["", ""],
    [undefined, ""],
    ["#other=1", ""],
  ])
    assert.equal(pairCodeFrom(hash), code, String(hash));
});

test("a stored device needs both its id and key; a bad socket path falls back", () => {
  assert.deepEqual(deviceFrom('{"deviceId":"d1","deviceKey":"k1","socket":"/pty","name":"x"}'),
    { deviceId: "d1", deviceKey: "k1", socket: "/pty" });
  assert.deepEqual(deviceFrom('{"deviceId":"d1","deviceKey":"k1","socket":"http://elsewhere/"}'),
    { deviceId: "d1", deviceKey: "k1", socket: "/pty" });
  for (const text of [null, "", "not json", "[]", '{"deviceId":"d1"}', '{"deviceId":"","deviceKey":"k"}'])
    assert.equal(deviceFrom(text), null, String(text));
});

test("the socket address carries the device in its query, on the page's own origin", () => {
  const device = { deviceId: "d 1", deviceKey: "k+/=", socket: "/pty" };
  assert.equal(socketUrl({ protocol: "http:", host: "127.0.0.1:9000" }, device),
    "ws://127.0.0.1:9000/pty?deviceId=d+1&deviceKey=k%2B%2F%3D");
  assert.equal(socketUrl({ protocol: "https:", host: "10.0.0.2:8443" }, null), "wss://10.0.0.2:8443/pty");
});

test("a refused pairing is told by the computer's answer, in the phone's language", () => {
  const cases = [
    [403, "approval_refused", "en", "The computer refused this pairing."],
    [403, "approval_timeout", "pt-BR", "O computador não respondeu a tempo. Gere outro código e aprove o pedido lá."],
    [403, "pairing_refused", "es", "Código de emparejamiento no válido, caducado o ya usado. Genere otro en el equipo."],
    [429, "rate_limited", "en", "Too many pairing attempts. Wait a few minutes."],
    [500, "", "en", "This phone could not be paired."],
    [0, "approval_refused", "en", "This phone could not be paired."], // no answer at all
  ];
  for (const [status, error, lang, text] of cases) assert.equal(pairingRefusal(status, lang, error), text, `${status} ${error}`);
});

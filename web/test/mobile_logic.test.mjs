// The phone page's decisions without a browser: reconnect delays and when to
// give up, the key row's bytes, the keys kept while away, the language.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  reconnectDelay, closeVerdict, keySequence, withModifiers, PendingKeys, phoneLocale,
  silenceVerdict, PROBE_IDLE_MS, PROBE_WAITING_MS, PROBE_ANSWER_MS,
  RECONNECT_MAX_MS, REFUSALS_BEFORE_STOP, REFUSALS_BEFORE_STOP_AFTER_WELCOME,
} from "../src/mobile_logic.js";
import { translate } from "../src/i18n.js";
import { pairingRefusal } from "../src/mobile_pairing.js";

test("reconnect delays start near 1 s, double, and stop at 30 s", () => {
  // random 0.5 is the middle of the jitter: the plain schedule.
  const plain = [0, 1, 2, 3, 4, 5, 6, 7, 20, 1000].map((n) => reconnectDelay(n, 0.5));
  assert.deepEqual(plain, [1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000, 30000, 30000]);
  for (const [failures, random, want] of [
    [0, 0, 800], // the jitter's low end
    [0, 0.999999, 1200], // and its high end
    [3, 0, 6400],
    [4, 0.999999, 19200],
    [5, 0, 24000], // at the cap the jitter only shortens
    [5, 0.999999, RECONNECT_MAX_MS],
    [-1, 0.5, 1000], // nonsense counts as no failure
    [NaN, 0.5, 1000],
  ])
    assert.equal(reconnectDelay(failures, random), want, `${failures} ${random}`);
  // Phones dropped together spread out.
  const spread = new Set([0.1, 0.3, 0.6, 0.9].map((r) => reconnectDelay(2, r)));
  assert.equal(spread.size, 4);
});

test("a closed socket is tried again, except for a revoked or refused phone", () => {
  const cases = [
    // what happened                                           verdict
    [{ code: 4401, opened: true }, { retry: false, reason: "revoked" }],
    [{ code: 4401, opened: false, reachable: true }, { retry: false, reason: "revoked" }],
    [{ code: 1006, opened: true, refusals: 2 }, { retry: true, refusals: 0 }], // a drop after a welcome
    [{ code: 1001, opened: true }, { retry: true, refusals: 0 }],
    [{ code: 1006, opened: false, reachable: false, refusals: 2 }, { retry: true, refusals: 0 }], // out of reach
    [{ code: 1006, opened: false, reachable: true, refusals: 0 }, { retry: true, refusals: 1 }], // turned away once
    [{ code: 1006, opened: false, reachable: true, refusals: REFUSALS_BEFORE_STOP - 2 }, { retry: true, refusals: REFUSALS_BEFORE_STOP - 1 }],
    [{ code: 1006, opened: false, reachable: true, refusals: REFUSALS_BEFORE_STOP - 1 }, { retry: false, reason: "refused" }],
    // Let in before on this page: refusals must last longer before it gives up.
    [{ code: 1006, opened: false, reachable: true, refusals: REFUSALS_BEFORE_STOP - 1, welcomedBefore: true }, { retry: true, refusals: REFUSALS_BEFORE_STOP }],
    [{ code: 1006, opened: false, reachable: true, refusals: REFUSALS_BEFORE_STOP_AFTER_WELCOME - 1, welcomedBefore: true }, { retry: false, reason: "refused" }],
    [{ code: 4401, opened: false, reachable: false, welcomedBefore: true }, { retry: false, reason: "revoked" }],
  ];
  for (const [input, want] of cases) assert.deepEqual(closeVerdict(input), want, JSON.stringify(input));
});

test("the key row's keys, with and without the sticky modifiers", () => {
  const cases = [
    ["esc", {}, "\x1b"],
    ["tab", {}, "\t"],
    ["ctrl-c", {}, "\x03"],
    ["ctrl-d", {}, "\x04"],
    ["ctrl-r", {}, "\x12"],
    ["ctrl-z", {}, "\x1a"],
    ["up", {}, "\x1b[A"],
    ["down", {}, "\x1b[B"],
    ["right", {}, "\x1b[C"],
    ["left", {}, "\x1b[D"],
    ["home", {}, "\x1b[H"],
    ["end", {}, "\x1b[F"],
    ["pgup", {}, "\x1b[5~"],
    ["pgdn", {}, "\x1b[6~"],
    // A full-screen program switched the cursor keys to application mode.
    ["up", { appCursor: true }, "\x1bOA"],
    ["left", { appCursor: true }, "\x1bOD"],
    ["home", { appCursor: true }, "\x1bOH"],
    ["pgup", { appCursor: true }, "\x1b[5~"],
    // Modifiers on the cursor keys: xterm's parameter 1 + Alt 2 + Ctrl 4.
    ["left", { ctrl: true }, "\x1b[1;5D"],
    ["right", { alt: true }, "\x1b[1;3C"],
    ["up", { ctrl: true, alt: true }, "\x1b[1;7A"],
    ["end", { ctrl: true, appCursor: true }, "\x1b[1;5F"],
    ["pgdn", { ctrl: true }, "\x1b[6;5~"],
    ["pgup", { alt: true }, "\x1b[5;3~"],
    // Alt puts Esc before a plain key; Ctrl leaves a control key as it is.
    ["esc", { alt: true }, "\x1b\x1b"],
    ["tab", { ctrl: true }, "\t"],
    ["ctrl-c", { alt: true }, "\x1b\x03"],
    ["f13", {}, null],
  ];
  for (const [key, mods, want] of cases) assert.equal(keySequence(key, mods), want, `${key} ${JSON.stringify(mods)}`);
});

test("typed keys take the sticky modifiers on their first character", () => {
  const cases = [
    ["a", {}, "a"],
    ["a", { ctrl: true }, "\x01"],
    ["C", { ctrl: true }, "\x03"],
    ["z", { ctrl: true }, "\x1a"],
    ["[", { ctrl: true }, "\x1b"],
    ["\\", { ctrl: true }, "\x1c"],
    ["]", { ctrl: true }, "\x1d"],
    ["_", { ctrl: true }, "\x1f"],
    [" ", { ctrl: true }, "\x00"],
    ["@", { ctrl: true }, "\x00"],
    ["?", { ctrl: true }, "\x7f"],
    ["/", { ctrl: true }, "\x1f"],
    ["2", { ctrl: true }, "\x00"],
    ["3", { ctrl: true }, "\x1b"],
    ["7", { ctrl: true }, "\x1f"],
    ["8", { ctrl: true }, "\x7f"],
    ["1", { ctrl: true }, "1"], // nothing to make of it: sent as typed
    ["é", { ctrl: true }, "é"],
    ["b", { alt: true }, "\x1bb"],
    ["x", { ctrl: true, alt: true }, "\x1b\x18"],
    ["😀", { alt: true }, "\x1b😀"], // one character, two UTF-16 units
    ["ls -l", { ctrl: true }, "\x0cs -l"], // a word from the keyboard's suggestion: only its first letter
    ["", { ctrl: true }, ""],
  ];
  for (const [data, mods, want] of cases)
    assert.equal(withModifiers(data, mods), want, `${JSON.stringify(data)} ${JSON.stringify(mods)}`);
});

test("keys kept while away come out once, in order, and the bound refuses instead of dropping", () => {
  const q = new PendingKeys(10);
  assert.equal(q.empty, true);
  assert.equal(q.take(), "");
  for (const k of ["ec", "ho", " ", "", "x\r"]) assert.equal(q.push(k), true, k);
  assert.equal(q.length, 7);
  assert.equal(q.push("long!"), false); // 12 > 10: refused whole, the queue untouched
  assert.equal(q.push("abc"), true); // exactly at the bound
  assert.equal(q.push("d"), false);
  assert.equal(q.take(), "echo x\rabc");
  assert.equal(q.empty, true);
  assert.equal(q.take(), "");
  assert.equal(q.push("d"), true);
  assert.equal(q.take(), "d");
});

test("keys sent on a socket that went unconfirmed go back first, past the bound", () => {
  const q = new PendingKeys(4);
  assert.equal(q.push("ls"), true);
  q.putBack("echo ");
  q.putBack("");
  assert.equal(q.length, 7);
  assert.equal(q.push("x"), false); // the bound still holds for new keys
  assert.equal(q.take(), "echo ls");
  q.putBack("a");
  assert.equal(q.empty, false);
  assert.equal(q.take(), "a");
});

test("a silent socket is asked once, then given up when the answer does not come", () => {
  const t0 = 1_000_000;
  const cases = [
    // quiet with nothing waiting: asked only after the idle silence
    [{ now: t0 + PROBE_IDLE_MS - 1, lastHeard: t0 }, "ok"],
    [{ now: t0 + PROBE_IDLE_MS, lastHeard: t0 }, "probe"],
    // keys typed wait for their answer: asked sooner
    [{ now: t0 + PROBE_WAITING_MS - 1, lastHeard: t0, waiting: true }, "ok"],
    [{ now: t0 + PROBE_WAITING_MS, lastHeard: t0, waiting: true }, "probe"],
    // a probe out: no second one; given up once its time passed with nothing heard
    [{ now: t0 + PROBE_ANSWER_MS - 1, lastHeard: t0 - 5, probeSentAt: t0 }, "ok"],
    [{ now: t0 + PROBE_ANSWER_MS, lastHeard: t0 - 5, probeSentAt: t0 }, "dead"],
    [{ now: t0 + PROBE_ANSWER_MS, lastHeard: t0, probeSentAt: t0, waiting: true }, "dead"],
    // anything heard after the probe went means the path is alive, even a slow answer
    [{ now: t0 + 10 * PROBE_ANSWER_MS, lastHeard: t0 + 1, probeSentAt: t0 }, "ok"],
    [{ now: t0 + PROBE_ANSWER_MS, lastHeard: t0, probeSentAt: null }, "ok"],
  ];
  for (const [input, want] of cases) assert.equal(silenceVerdict(input), want, JSON.stringify(input));
});

test("the phone speaks its own language among the three, else Portuguese", () => {
  const cases = [
    ["pt-BR", "pt-BR"], ["pt-PT", "pt-BR"], ["pt", "pt-BR"],
    ["en-US", "en"], ["EN-gb", "en"], ["es-419", "es"], ["es", "es"],
    ["fr-FR", "pt-BR"], ["de", "pt-BR"], ["", "pt-BR"], [undefined, "pt-BR"],
  ];
  for (const [language, want] of cases) assert.equal(phoneLocale(language), want, String(language));
});

test("the phone page's words keep the texts it has always shown in Portuguese", () => {
  const kept = {
    "mobile.connecting": "Conectando…",
    "mobile.connected": "Conectado",
    "mobile.disconnected": "Desconectado",
    "mobile.pairing": "Pareando…",
    "mobile.empty": "Nenhum terminal aberto no computador.",
    "mobile.newTerminal": "Novo terminal",
    "mobile.files": "Arquivos",
    "mobile.kill": "Encerrar",
    "mobile.back": "Voltar",
    "mobile.filesTruncated": "Mostrando os primeiros 200 itens.",
    "mobile.deviceName": "Celular",
  };
  for (const [key, text] of Object.entries(kept)) assert.equal(translate("pt-BR", key), text, key);
  assert.equal(translate("pt-BR", "mobile.ended", { code: 0 }), "[encerrado: 0]");
  assert.equal(translate("en", "mobile.ended", { code: 130 }), "[ended: 130]");
  for (const [status, pt, en] of [
    [429, "Muitas tentativas de pareamento. Espere alguns minutos.", "Too many pairing attempts. Wait a few minutes."],
    [403, "Código de pareamento inválido, expirado ou já usado. Gere outro no computador.", "Pairing code invalid, expired or already used. Make another on the computer."],
    [0, "Não foi possível parear este telefone.", "This phone could not be paired."],
    [500, "Não foi possível parear este telefone.", "This phone could not be paired."],
  ]) {
    assert.equal(pairingRefusal(status), pt, String(status));
    assert.equal(pairingRefusal(status, "en"), en, String(status));
  }
});

test("every word the phone page's markup names is in the table", () => {
  // The markup carries Portuguese until the script puts in the phone's words.
  return import("node:fs").then(({ readFileSync }) => {
    const html = readFileSync(new URL("../src/mobile.html", import.meta.url), "utf8");
    const keys = [...html.matchAll(/data-text(?:-aria|-placeholder)?="([\w.-]+)"/g)].map((m) => m[1]);
    assert.ok(keys.length > 10);
    for (const key of keys) {
      assert.notEqual(translate("en", key), key, key);
      for (const lang of ["pt-BR", "en", "es"]) assert.ok(translate(lang, key).length > 0, `${lang} ${key}`);
    }
  });
});

// The page's texts and command names, checked against the core's own tables.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import path from "node:path";
import { TEXTS } from "../src/texts.js";
import { translate, canonicalLocale, LOCALES } from "../src/i18n.js";
import { COMMANDS, EVENTS } from "../src/commands.js";

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.join(here, "..", "..");

test("every text exists, non-empty, in the three locales of the catalog", () => {
  const catalog = JSON.parse(readFileSync(path.join(repo, "src/app/catalog.json"), "utf8"));
  assert.deepEqual(Object.keys(catalog.locales), LOCALES);
  const keys = Object.keys(TEXTS["pt-BR"]);
  for (const lang of LOCALES) {
    assert.deepEqual(Object.keys(TEXTS[lang]), keys, lang);
    for (const k of keys) assert.ok(typeof TEXTS[lang][k] === "string" && TEXTS[lang][k] !== "", `${lang} ${k}`);
  }
});

test("every text key the page's sources name is in the table", () => {
  const src = path.join(here, "..", "src");
  // Every folder: an area may be split into modules of its own (areas/projects/).
  const files = readdirSync(src, { recursive: true }).filter((f) => /\.jsx?$/.test(f));
  const missing = [];
  for (const f of files) {
    const text = readFileSync(path.join(src, f), "utf8");
    for (const m of text.matchAll(/\bt\("([\w.-]+)"/g)) if (!(m[1] in TEXTS["pt-BR"])) missing.push(`${f}: ${m[1]}`);
  }
  assert.deepEqual(missing, []);
});

test("placeholders, fallbacks and locale names", () => {
  assert.equal(translate("en", "term.processes", { n: 3 }), "3 processes");
  assert.equal(translate("es", "term.ended", {}), "Terminado ({code})");
  assert.equal(translate("xx", "term.new"), "Novo terminal");
  assert.equal(translate("en", "no.such.key"), "no.such.key");
  assert.deepEqual(["pt", "pt-PT", "EN-gb", "es-MX", "fr", "", null].map(canonicalLocale), ["pt-BR", "pt-BR", "en", "es", null, null, null]);
});

test("the updater's texts keep the words the program has always shown", () => {
  assert.equal(translate("pt-BR", "update.check"), "Procurar atualizações");
  assert.equal(translate("pt-BR", "update.install", { version: "0.5.0" }), "Instalar 0.5.0");
  assert.equal(translate("pt-BR", "update.restart"), "Reiniciar agora");
  assert.equal(translate("pt-BR", "update.failed", { reason: "x" }), "Falha na atualização: x");
});

test("every command the page names is one of the core's commands", () => {
  const table = readFileSync(path.join(repo, "src/app/command_table.cpp"), "utf8");
  const core = new Set([...table.matchAll(/\{"([a-z_]+)",/g)].map((m) => m[1]));
  assert.ok(core.size > 60);
  for (const [key, name] of Object.entries(COMMANDS)) {
    assert.equal(key, name);
    assert.ok(core.has(name), name);
  }
  for (const name of Object.values(EVENTS)) assert.match(name, /^[a-z]+:\/\/[a-z-]+$/);
});

// The editor's colours measured: every token stays readable on every
// background a line of text can have.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { TOKEN_COLORS, LINE_BACKGROUNDS, MIN_CONTRAST, contrast, luminance } from "../src/editor_colors.js";

test("contrast is measured as the usual ratio", () => {
  const cases = [
    ["#000000", "#ffffff", 21],
    ["#ffffff", "#ffffff", 1],
    ["#777777", "#ffffff", 4.48],
  ];
  for (const [a, b, want] of cases) assert.ok(Math.abs(contrast(a, b) - want) < 0.01, `${a} on ${b}: ${contrast(a, b)}`);
  assert.equal(contrast("#102030", "#ffeedd"), contrast("#ffeedd", "#102030"));
  assert.throws(() => luminance("pink"), /not a #rrggbb colour/);
});

test("every token colour keeps the minimum contrast on every line background", () => {
  const weak = [];
  for (const [role, fg] of Object.entries(TOKEN_COLORS))
    for (const [where, bg] of Object.entries(LINE_BACKGROUNDS)) {
      const ratio = contrast(fg, bg);
      if (ratio < MIN_CONTRAST) weak.push(`${role} on ${where}: ${ratio.toFixed(2)}`);
    }
  assert.deepEqual(weak, []);
  assert.ok(MIN_CONTRAST >= 4.5);
});

test("the editor draws its text only in the measured colours", () => {
  // A colour written straight into the theme or the highlight style would
  // escape the measurement above.
  const source = readFileSync(new URL("../src/editor.js", import.meta.url), "utf8");
  const start = source.indexOf("const highlight = HighlightStyle.define(");
  const style = source.slice(start, source.indexOf("]);", start));
  assert.ok(start > 0 && style.length > 0);
  assert.deepEqual(style.match(/color:\s*"[^"]*"/g) ?? [], []);
  const known = new Set(Object.values(TOKEN_COLORS));
  for (const m of source.matchAll(/\bcolor:\s*`?\$?\{?([^,}`]+)/g)) {
    const value = m[1].trim();
    if (value.startsWith("C.") || value === "EDITOR_TEXT" || value.startsWith("BG.")) continue;
    assert.ok(known.has(value.replace(/"/g, "")), `a colour outside the table: ${value}`);
  }
});

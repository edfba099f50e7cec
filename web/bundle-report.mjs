// Prints the desktop page's bundle size per area from the build's metafile:
//   node bundle-report.mjs <dist>.meta.json
// Each input's bytes in the output are counted to the area that owns it; the
// files the page loads at start are listed apart from those loaded on demand.
import { readFileSync } from "node:fs";

const meta = JSON.parse(readFileSync(process.argv[2] || "dist.meta.json", "utf8"));

const AREA_OF = [
  [/^src\/areas\/(\w+)\.jsx$/, (m) => m[1]],
  [/^src\/areas\/(\w+)\//, (m) => m[1]], // an area split into modules of its own
  [/^src\/terminal\.js$/, () => "terminals"],
  [/^src\/editor\.js$/, () => "projects"],
  [/^src\/updater\.js$/, () => "prefs"],
  [/node_modules\/@xterm\/addon-webgl\//, () => "terminals (WebGL, on demand)"],
  [/node_modules\/@xterm\//, () => "terminals"],
  [/node_modules\/(@codemirror|codemirror|@lezer|style-mod|w3c-keyname|crelt|@marijn)\b/, () => "projects (CodeMirror, on demand)"],
  [/node_modules\/(qrcode|dijkstrajs|pngjs|encode-utf8)\b/, () => "remote (QR code, on demand)"],
  [/node_modules\/preact\//, () => "framework (Preact)"],
  [/^src\/mobile\./, () => "phone page"],
  [/^src\//, () => "framework (client, texts, shell)"],
];

function areaOf(input) {
  for (const [re, name] of AREA_OF) {
    const m = input.match(re);
    if (m) return name(m);
  }
  return "other";
}

const totals = new Map();
for (const out of Object.values(meta.outputs))
  for (const [input, { bytesInOutput }] of Object.entries(out.inputs || {}))
    totals.set(areaOf(input), (totals.get(areaOf(input)) || 0) + bytesInOutput);

const kib = (n) => `${(n / 1024).toFixed(1)} KiB`;
console.log("bytes in the minified bundle, per area:");
for (const [area, bytes] of [...totals].sort((a, b) => b[1] - a[1])) console.log(`  ${area.padEnd(36)} ${kib(bytes)}`);

// What the desktop page loads before its first area shows: its entry, its CSS and
// the chunks the entry imports statically.
const outputs = meta.outputs;
const entry = Object.keys(outputs).find((f) => outputs[f].entryPoint === "src/main.js");
const atStart = new Set();
const walk = (f) => {
  if (atStart.has(f)) return;
  atStart.add(f);
  for (const imp of outputs[f].imports || []) if (imp.kind === "import-statement") walk(imp.path);
};
walk(entry);
if (outputs[entry].cssBundle) atStart.add(outputs[entry].cssBundle);
let start = 0;
console.log("loaded at start:");
for (const f of atStart) {
  start += outputs[f].bytes;
  console.log(`  ${f.replace(/.*\//, "").padEnd(36)} ${kib(outputs[f].bytes)}`);
}
console.log(`  total${" ".repeat(31)} ${kib(start)}`);

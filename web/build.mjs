// Builds the page bundle into dist/: two pages, their scripts and styles under
// /assets/ with content tags in their names. Each area of the desktop page is a
// chunk of its own, loaded on first visit. The build's metafile goes beside
// dist/ (not into it: dist/ is what the program embeds) for bundle-report.mjs.
// The page imports what the C++ build writes from the core's tables as
// "generated:<file>"; the build names those files on its command line.
//
// usage: node build.mjs <dist> <socket_commands.js>
import * as esbuild from "esbuild";
import { readFileSync, writeFileSync, rmSync, mkdirSync } from "node:fs";
import path from "node:path";

const out = process.argv[2] || "dist";
const generatedFiles = { "socket_commands.js": process.argv[3] };
for (const [name, file] of Object.entries(generatedFiles)) {
  if (!file) {
    console.error(`build.mjs: name the generated ${name} (the C++ build writes it): node build.mjs <dist> <${name}>`);
    process.exit(2);
  }
}
const generated = {
  name: "generated",
  setup(build) {
    build.onResolve({ filter: /^generated:/ }, (args) => {
      const file = generatedFiles[args.path.slice("generated:".length)];
      return file ? { path: path.resolve(file) } : { errors: [{ text: `no generated module ${args.path}` }] };
    });
  },
};
rmSync(out, { recursive: true, force: true });
mkdirSync(path.join(out, "assets"), { recursive: true });

const result = await esbuild.build({
  entryPoints: { main: "src/main.js", mobile: "src/mobile.js" },
  bundle: true,
  format: "esm",
  minify: true,
  splitting: true,
  outdir: path.join(out, "assets"),
  entryNames: "[name]-[hash]",
  chunkNames: "[name]-[hash]",
  assetNames: "[name]-[hash]",
  metafile: true,
  target: ["es2022"],
  jsx: "automatic",
  jsxImportSource: "preact",
  loader: { ".woff2": "file", ".png": "file", ".jsx": "jsx" },
  plugins: [generated],
  logLevel: "warning",
});

for (const page of ["index", "mobile"]) {
  const entry = page === "index" ? "main" : "mobile";
  let js = "", css = "", entryFile = "";
  for (const [file, meta] of Object.entries(result.metafile.outputs)) {
    if (meta.entryPoint === `src/${entry}.js`) {
      js = "/" + path.relative(out, file);
      entryFile = file;
      if (meta.cssBundle) css = "/" + path.relative(out, meta.cssBundle);
    }
  }
  // The chunks the entry imports at once are asked for with the entry itself,
  // not one round after another as each module's imports are read.
  const preload = new Set();
  const walk = (file) => {
    for (const i of result.metafile.outputs[file]?.imports ?? []) {
      if (i.kind !== "import-statement" || preload.has(i.path)) continue;
      preload.add(i.path);
      walk(i.path);
    }
  };
  walk(entryFile);
  const links = [...preload].map((f) => `<link rel="modulepreload" href="/${path.relative(out, f)}">`).join("\n");
  let html = readFileSync(`src/${page}.html`, "utf8");
  html = html.replace("<!--styles-->", (css ? `<link rel="stylesheet" href="${css}">` : "") + (links ? `\n${links}` : ""));
  html = html.replace("<!--scripts-->", `<script type="module" src="${js}"></script>`);
  writeFileSync(path.join(out, `${page}.html`), html);
}

writeFileSync(`${out.replace(/\/+$/, "")}.meta.json`, JSON.stringify(result.metafile));

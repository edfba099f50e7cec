// The page's lint catches what splitting a component into modules can break (a
// component used without its import, an import left behind) and a page module
// reaching for what only node has, without flagging the page's own idioms.
import { test } from "node:test";
import assert from "node:assert/strict";
import { fileURLToPath } from "node:url";
import path from "node:path";
import { ESLint } from "eslint";

const web = path.join(path.dirname(fileURLToPath(import.meta.url)), "..");
const eslint = new ESLint({ cwd: web });

async function findings(file, code) {
  const [result] = await eslint.lintText(code, { filePath: path.join(web, file) });
  return result.messages.map((m) => `${m.ruleId}: ${m.message}`);
}

const cases = [
  {
    what: "a component drawn but not imported",
    file: "src/areas/demo/view.jsx",
    code: 'export function View() {\n  return <Missing path="a" />;\n}\n',
    want: ["no-undef: 'Missing' is not defined."],
  },
  {
    what: "an imported component used only in JSX",
    file: "src/areas/demo/view.jsx",
    code: 'import { Folder } from "./folder.jsx";\nexport const View = () => <Folder.Row><Folder depth={0} /></Folder.Row>;\n',
    want: [],
  },
  {
    what: "an import nothing uses",
    file: "src/areas/demo/view.jsx",
    code: 'import { api } from "../../api.js";\nexport const View = () => <div class="x" />;\n',
    want: ["no-unused-vars: 'api' is defined but never used."],
  },
  {
    what: "a page module using node's globals",
    file: "src/demo.js",
    code: "export const home = process.env.HOME;\n",
    want: ["no-undef: 'process' is not defined."],
  },
  {
    what: "the browser's globals and an empty catch in a page module",
    file: "src/demo.js",
    code: 'export function keep(v) {\n  try {\n    localStorage.setItem("k", v);\n  } catch {}\n  return window.confirm(v);\n}\n',
    want: [],
  },
  {
    what: "node's globals in the page's tests",
    file: "test/demo.test.mjs",
    code: "export const home = process.env.HOME;\n",
    want: [],
  },
];

for (const c of cases) {
  test(`lint: ${c.what}`, async () => {
    assert.deepEqual(await findings(c.file, c.code), c.want);
  });
}

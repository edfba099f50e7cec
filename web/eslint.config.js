// The page's lint (ctest: lint_page): the recommended rules and a few more that
// catch real faults; nothing about layout, which the sources keep by hand.
import js from "@eslint/js";
import globals from "globals";

const faults = {
  // An empty catch is how the page says "storage may be unavailable, go on".
  "no-empty": ["error", { allowEmptyCatch: true }],
  "no-unused-vars": ["error", { args: "after-used", ignoreRestSiblings: true }],
  "array-callback-return": "error",
  "no-constructor-return": "error",
  "no-self-compare": "error",
  "no-template-curly-in-string": "error",
  "no-unmodified-loop-condition": "error",
  "no-unreachable-loop": "error",
};

export default [
  { ignores: ["node_modules/", "dist/"] },
  js.configs.recommended,
  {
    // The page: modules that run in the web view; JSX in the .jsx files.
    files: ["src/**/*.js", "src/**/*.jsx"],
    languageOptions: {
      ecmaVersion: "latest",
      sourceType: "module",
      globals: globals.browser,
    },
    rules: faults,
  },
  {
    files: ["src/**/*.jsx"],
    languageOptions: { parserOptions: { ecmaFeatures: { jsx: true } } },
  },
  {
    // The page's own tests and the build's scripts run under node.
    files: ["test/**/*.mjs", "*.mjs", "*.js"],
    languageOptions: {
      ecmaVersion: "latest",
      sourceType: "module",
      globals: globals.node,
    },
    rules: faults,
  },
];

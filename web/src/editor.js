// The text editor: CodeMirror 6 with the basic setup, a language by file
// extension, and Ctrl/Cmd+S handed to the caller.
import { EditorView, basicSetup } from "codemirror";
import { EditorState, Compartment } from "@codemirror/state";
import { keymap } from "@codemirror/view";
import { javascript } from "@codemirror/lang-javascript";
import { json } from "@codemirror/lang-json";
import { markdown } from "@codemirror/lang-markdown";
import { css } from "@codemirror/lang-css";
import { html } from "@codemirror/lang-html";
import { python } from "@codemirror/lang-python";
import { cpp } from "@codemirror/lang-cpp";
import { extensionOf } from "./logic.js";

function languageFor(path) {
  switch (extensionOf(path)) {
    case "js":
    case "mjs":
    case "cjs":
      return javascript();
    case "jsx":
      return javascript({ jsx: true });
    case "ts":
    case "mts":
      return javascript({ typescript: true });
    case "tsx":
      return javascript({ typescript: true, jsx: true });
    case "json":
      return json();
    case "md":
    case "markdown":
      return markdown();
    case "css":
      return css();
    case "html":
    case "htm":
      return html();
    case "py":
      return python();
    case "c":
    case "cc":
    case "cpp":
    case "cxx":
    case "h":
    case "hh":
    case "hpp":
      return cpp();
    default:
      return [];
  }
}

const theme = EditorView.theme(
  {
    "&": { height: "100%", backgroundColor: "#1b0717", color: "#f6e9f2" },
    ".cm-content": { caretColor: "#e58fc9", fontFamily: "'DejaVu Sans Mono', monospace" },
    ".cm-gutters": { backgroundColor: "#24091f", color: "#a98a9f", border: "none" },
    ".cm-activeLine": { backgroundColor: "rgba(255,255,255,.04)" },
    ".cm-activeLineGutter": { backgroundColor: "rgba(255,255,255,.06)" },
    "&.cm-focused .cm-selectionBackground, .cm-selectionBackground": { backgroundColor: "rgba(229,143,201,.3)" },
  },
  { dark: true },
);

export function createEditor(parent, { text, path, onChange, onSave }) {
  const language = new Compartment();
  const view = new EditorView({
    parent,
    state: EditorState.create({
      doc: text,
      extensions: [
        keymap.of([
          {
            key: "Mod-s",
            preventDefault: true,
            run: () => {
              onSave();
              return true;
            },
          },
        ]),
        basicSetup,
        theme,
        language.of(languageFor(path)),
        EditorView.updateListener.of((u) => {
          if (u.docChanged) onChange(u.state.doc.toString());
        }),
      ],
    }),
  });
  return {
    view,
    text: () => view.state.doc.toString(),
    // Replaces the whole text (a reload from disk), keeping it one undo step.
    setText(next) {
      view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: next } });
    },
    focus: () => view.focus(),
    destroy: () => view.destroy(),
  };
}

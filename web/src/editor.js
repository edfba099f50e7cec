// The text editor: CodeMirror 6 with the basic setup, a language by file
// extension, colours of our own that stay readable on the dark background,
// merge conflict blocks marked, and Ctrl/Cmd+S handed to the caller.
import { EditorView, basicSetup } from "codemirror";
import { EditorState, Compartment, RangeSetBuilder } from "@codemirror/state";
import { keymap, Decoration, ViewPlugin } from "@codemirror/view";
import { HighlightStyle, syntaxHighlighting } from "@codemirror/language";
import { tags } from "@lezer/highlight";
import { javascript } from "@codemirror/lang-javascript";
import { json } from "@codemirror/lang-json";
import { markdown } from "@codemirror/lang-markdown";
import { css } from "@codemirror/lang-css";
import { html } from "@codemirror/lang-html";
import { python } from "@codemirror/lang-python";
import { cpp } from "@codemirror/lang-cpp";
import { extensionOf, conflictLines } from "./logic.js";
import { EDITOR_BACKGROUND, EDITOR_TEXT, LINE_BACKGROUNDS as BG, TOKEN_COLORS as C } from "./editor_colors.js";

export function languageFor(path) {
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
    "&": { height: "100%", backgroundColor: EDITOR_BACKGROUND, color: EDITOR_TEXT },
    ".cm-content": { caretColor: "#e58fc9", fontFamily: "'DejaVu Sans Mono', monospace" },
    ".cm-gutters": { backgroundColor: BG.gutter, color: C.gutterText, border: "none" },
    ".cm-activeLine": { backgroundColor: BG.activeLine },
    ".cm-activeLineGutter": { backgroundColor: BG.activeLine },
    "&.cm-focused .cm-selectionBackground, .cm-selectionBackground": { backgroundColor: BG.selection },
    ".cm-conflict-ours": { backgroundColor: BG.conflictOurs },
    ".cm-conflict-base": { backgroundColor: BG.conflictBase },
    ".cm-conflict-theirs": { backgroundColor: BG.conflictTheirs },
    ".cm-conflict-marker": { backgroundColor: BG.conflictMarker, fontWeight: "bold" },
    ".cm-conflict-marker, .cm-conflict-marker *": { color: `${C.conflictMarker} !important` },
    // The diff view's changed lines and words.
    "&.cm-merge-a .cm-changedLine, .cm-deletedChunk": { backgroundColor: BG.deleted },
    "&.cm-merge-b .cm-changedLine, .cm-inlineChangedLine": { backgroundColor: BG.inserted },
    "&.cm-merge-a .cm-changedText, .cm-deletedChunk .cm-deletedText": { background: BG.deletedWords },
    "&.cm-merge-b .cm-changedText": { background: BG.insertedWords },
    ".cm-changeGutter": { width: "3px" },
  },
  { dark: true },
);

const highlight = HighlightStyle.define([
  { tag: tags.comment, color: C.comment, fontStyle: "italic" },
  { tag: [tags.keyword, tags.modifier, tags.operatorKeyword, tags.controlKeyword, tags.definitionKeyword, tags.moduleKeyword, tags.self], color: C.keyword },
  { tag: [tags.string, tags.docString, tags.character, tags.attributeValue, tags.regexp, tags.special(tags.string)], color: C.string },
  { tag: [tags.number, tags.integer, tags.float, tags.unit, tags.color], color: C.number },
  { tag: [tags.bool, tags.null, tags.atom, tags.escape, tags.constant(tags.name)], color: C.atom },
  { tag: [tags.name, tags.variableName, tags.labelName, tags.namespace, tags.content], color: C.name },
  { tag: [tags.definition(tags.name), tags.definition(tags.variableName), tags.className], color: C.definition },
  { tag: [tags.function(tags.variableName), tags.function(tags.propertyName), tags.macroName], color: C.function },
  { tag: [tags.typeName, tags.typeOperator, tags.standard(tags.name)], color: C.type },
  { tag: tags.propertyName, color: C.property },
  { tag: tags.operator, color: C.operator },
  { tag: [tags.punctuation, tags.separator, tags.bracket], color: C.punctuation },
  { tag: [tags.tagName, tags.angleBracket], color: C.tag },
  { tag: tags.attributeName, color: C.attribute },
  { tag: [tags.heading, tags.strong], color: C.heading, fontWeight: "bold" },
  { tag: tags.emphasis, color: C.markup, fontStyle: "italic" },
  { tag: tags.strikethrough, color: C.markup, textDecoration: "line-through" },
  { tag: [tags.link, tags.url], color: C.link, textDecoration: "underline" },
  { tag: [tags.meta, tags.documentMeta, tags.annotation, tags.processingInstruction], color: C.meta },
  { tag: [tags.monospace, tags.quote, tags.list, tags.contentSeparator], color: C.markup },
  { tag: tags.inserted, color: C.inserted },
  { tag: [tags.deleted, tags.changed], color: C.deleted },
  { tag: tags.invalid, color: C.invalid },
]);

// How a file of this path looks: its language, our colours and theme. The
// diff view shows its texts with the same.
export function editorLook(path) {
  return [theme, syntaxHighlighting(highlight), languageFor(path)];
}

const conflictDecorations = {
  ours: Decoration.line({ class: "cm-conflict-ours", attributes: { "data-conflict": "ours" } }),
  base: Decoration.line({ class: "cm-conflict-base", attributes: { "data-conflict": "base" } }),
  theirs: Decoration.line({ class: "cm-conflict-theirs", attributes: { "data-conflict": "theirs" } }),
};
const markerDecorations = Object.fromEntries(
  ["ours", "base", "separator", "theirs"].map((side) => [
    side,
    Decoration.line({ class: "cm-conflict-marker", attributes: { "data-conflict": `marker-${side}` } }),
  ]),
);

function conflictSet(doc) {
  const builder = new RangeSetBuilder();
  // A file of many megabytes is not scanned at every keystroke.
  if (doc.length > 4 * 1024 * 1024) return builder.finish();
  for (const l of conflictLines(doc.toString())) {
    const line = doc.line(l.n);
    builder.add(line.from, line.from, l.part === "marker" ? markerDecorations[l.side] : conflictDecorations[l.part]);
  }
  return builder.finish();
}

// Merge conflict blocks: our side, the common base, their side and the
// marker lines each drawn on a background of its own.
export const conflictHighlight = ViewPlugin.fromClass(
  class {
    constructor(view) {
      this.decorations = conflictSet(view.state.doc);
    }
    update(u) {
      if (u.docChanged) this.decorations = conflictSet(u.state.doc);
    }
  },
  { decorations: (v) => v.decorations },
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
        syntaxHighlighting(highlight),
        language.of(languageFor(path)),
        conflictHighlight,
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
    // Moves the caret to the next merge conflict block after it (from the top
    // past the last one) and shows it; false when there is none.
    nextConflict() {
      const doc = view.state.doc;
      const starts = conflictLines(doc.toString())
        .filter((l) => l.part === "marker" && l.side === "ours")
        .map((l) => doc.line(l.n).from);
      if (!starts.length) return false;
      const head = view.state.selection.main.head;
      const at = starts.find((p) => p > head) ?? starts[0];
      view.dispatch({ selection: { anchor: at }, effects: EditorView.scrollIntoView(at, { y: "center" }) });
      view.focus();
      return true;
    },
    destroy: () => view.destroy(),
  };
}

// The diff view's editors: the file before and after its change side by side,
// or the change drawn inline in one text; read-only, in the editor's own
// colours and language.
import { EditorView } from "codemirror";
import { EditorState } from "@codemirror/state";
import { lineNumbers } from "@codemirror/view";
import { MergeView, unifiedMergeView } from "@codemirror/merge";
import { editorLook } from "./editor.js";

export function createDiff(parent, { before, after, path, mode }) {
  const shared = [lineNumbers(), EditorView.editable.of(false), EditorState.readOnly.of(true), EditorView.lineWrapping, ...editorLook(path)];
  // Long runs of unchanged lines fold away around the changes; a very large
  // file gets a coarser diff rather than a frozen window.
  const collapseUnchanged = { margin: 3, minSize: 8 };
  const diffConfig = { timeout: 1500 };
  if (mode === "inline") {
    const view = new EditorView({
      parent,
      state: EditorState.create({
        doc: after,
        extensions: [...shared, unifiedMergeView({ original: before, mergeControls: false, gutter: true, collapseUnchanged, diffConfig })],
      }),
    });
    return { destroy: () => view.destroy() };
  }
  const merge = new MergeView({
    parent,
    a: { doc: before, extensions: shared },
    b: { doc: after, extensions: shared },
    gutter: true,
    collapseUnchanged,
    diffConfig,
  });
  return { destroy: () => merge.destroy() };
}

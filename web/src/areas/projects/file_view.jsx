// One open file: its header with the git badge and the file actions, and the
// view its kind calls for (editor, diff, image, preview or binary).
import { useState } from "preact/hooks";
import { api } from "../../api.js";
import { t } from "../../i18n.js";
import { relativeTo, previewBeside } from "../../logic.js";
import { BadgeMark } from "./badge.jsx";
import { TextEditor } from "./text_editor.jsx";
import { DiffView } from "./diff_view.jsx";
import { ImageView } from "./image_view.jsx";
import { BinaryView } from "./binary_view.jsx";

export function FileView({ file, root, badge, onPreview }) {
  const [mode, setMode] = useState(file.kind === "text" ? "edit" : file.kind);
  const header = (
    <div class="file-head">
      <span class="file-name" title={file.path}>
        {relativeTo(root, file.path) ?? file.path}
      </span>
      {badge && <BadgeMark badge={badge} />}
      <span class="spacer" />
      {badge && file.kind === "text" && (
        <button id="show-diff" class={mode === "diff" ? "active" : ""} onClick={() => setMode(mode === "diff" ? "edit" : "diff")}>
          {t("projects.diff")}
        </button>
      )}
      <button onClick={onPreview} id="open-preview" class={previewBeside(file.path) ? "primary" : ""} title={t("preview.beside")}>
        {t("preview.title")}
      </button>
      <button onClick={() => api.fs_open_default({ path: file.path }).catch(() => {})}>{t("projects.openDefault")}</button>
      <button onClick={() => api.fs_reveal({ path: file.path }).catch(() => {})}>{t("projects.reveal")}</button>
    </div>
  );
  return (
    <div class="file-view">
      {header}
      {mode === "edit" && <TextEditor path={file.path} onBinary={() => setMode("binary")} />}
      {mode === "diff" && <DiffView root={root} path={file.path} badge={badge} />}
      {mode === "image" && <ImageView path={file.path} />}
      {(mode === "office" || mode === "page") && (
        <div class="empty">
          <button class="primary" onClick={onPreview}>
            {t("preview.open")}
          </button>
        </div>
      )}
      {mode === "binary" && <BinaryView path={file.path} />}
    </div>
  );
}

// The preview pane: a file of the open project shown through the preview
// scheme (the project folder registered under a key), Office documents as the
// PDF the core converts them to; open, reveal and drag the file out.
import { useEffect, useState } from "preact/hooks";
import { api } from "../api.js";
import { t } from "../i18n.js";
import { relativeTo, viewKind, previewUrl, baseName, isPdfUrl } from "../logic.js";
import { CoreError, useLocale, useSignal } from "../ui.jsx";
import { previewFile } from "../shared.js";

export function PreviewPane({ onClose }) {
  useLocale();
  const file = useSignal(previewFile);
  const [url, setUrl] = useState(null);
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    setUrl(null);
    setError(null);
    if (!file) return;
    let gone = false;
    (async () => {
      setBusy(true);
      try {
        if (viewKind(file.path) === "office") {
          const pdf = await api.office_convert({ path: file.path });
          if (!gone) setUrl(pdf.url);
        } else {
          const key = await api.preview_register({ root: file.root });
          const rel = relativeTo(file.root, file.path);
          if (!gone && rel != null) setUrl(previewUrl(key, rel));
        }
      } catch (e) {
        if (!gone) setError(e);
      } finally {
        if (!gone) setBusy(false);
      }
    })();
    return () => {
      gone = true;
    };
  }, [file?.path, file?.root]);

  return (
    <aside class="preview-pane" id="preview-pane">
      <div class="file-head">
        <span
          class="file-name drag-handle"
          draggable
          title={t("preview.drag")}
          onDragStart={(e) => {
            e.preventDefault();
            if (file) api.fs_drag_out({ paths: [file.path] }).catch(setError);
          }}
        >
          {file ? baseName(file.path) : t("preview.title")}
        </span>
        <span class="spacer" />
        {file && <button onClick={() => api.fs_open_default({ path: file.path }).catch(setError)}>{t("projects.openDefault")}</button>}
        {file && <button onClick={() => api.fs_reveal({ path: file.path }).catch(setError)}>{t("projects.reveal")}</button>}
        <button onClick={onClose} title={t("common.close")}>
          ×
        </button>
      </div>
      <CoreError error={error} />
      {busy && <div class="muted">{t("common.loading")}</div>}
      {url && <PreviewFrame url={url} title={file ? baseName(file.path) : ""} />}
    </aside>
  );
}

// The frame a preview is drawn in. Its documents come from the project's own
// "preview://" origin, never the page's, so they cannot reach the page or its
// commands (the core answers only the page's top document). A PDF is drawn by
// the web view's PDF viewer, whose scripts need that origin as it is; any
// other file runs sandboxed, in an origin of no one.
function PreviewFrame({ url, title }) {
  if (isPdfUrl(url)) return <iframe key={url} src={url} title={title} class="pdf-frame" />;
  return <iframe key={url} src={url} title={title} sandbox="allow-scripts" />;
}

import { useEffect, useRef, useState } from "preact/hooks";
import { api, errorText } from "../../api.js";
import { t } from "../../i18n.js";
import { formatBytes, conflictLines } from "../../logic.js";
import { CoreError } from "../../ui.jsx";

// The editor with its save: a save over a file that changed on disk is refused
// by the core as a conflict, and the user chooses what happens.
// How many merge conflict blocks a text holds.
function conflictBlocks(text) {
  return conflictLines(text).filter((l) => l.part === "marker" && l.side === "ours").length;
}

export function TextEditor({ path, onBinary }) {
  const host = useRef(null);
  const editor = useRef(null);
  const [loaded, setLoaded] = useState(null); // {modifiedMs, lineEnding}
  const [dirty, setDirty] = useState(false);
  const [error, setError] = useState(null);
  const [conflict, setConflict] = useState(null);
  const [saved, setSaved] = useState(false);
  const [blocks, setBlocks] = useState(0); // merge conflict blocks in the text
  const base = useRef(null);
  const saveRef = useRef(() => {});

  useEffect(() => {
    let gone = false;
    (async () => {
      try {
        const [f, { createEditor }] = await Promise.all([api.fs_read_text({ path }), import("../../editor.js")]);
        if (gone) return;
        base.current = f;
        setLoaded({ modifiedMs: f.modifiedMs, lineEnding: f.lineEnding, size: f.size });
        setBlocks(conflictBlocks(f.content));
        editor.current = createEditor(host.current, {
          text: f.content,
          path,
          onChange: (text) => {
            setDirty(true);
            setSaved(false);
            setBlocks(conflictBlocks(text));
          },
          onSave: () => saveRef.current(false),
        });
      } catch (e) {
        if (e?.code === "binary") onBinary();
        else setError(e);
      }
    })();
    return () => {
      gone = true;
      editor.current?.destroy();
    };
  }, [path]);

  const save = async (force) => {
    if (!editor.current) return;
    setError(null);
    try {
      const args = { path, content: editor.current.text() };
      if (!force && base.current?.modifiedMs != null) args.expectedModifiedMs = base.current.modifiedMs;
      const w = await api.fs_write_text(args);
      base.current = { ...base.current, modifiedMs: w.modifiedMs };
      setLoaded((l) => ({ ...l, modifiedMs: w.modifiedMs, size: w.size }));
      setConflict(null);
      setDirty(false);
      setSaved(true);
    } catch (e) {
      if (e?.code === "conflict") setConflict(e);
      else setError(e);
    }
  };
  saveRef.current = save;

  const reload = async () => {
    try {
      const f = await api.fs_read_text({ path });
      base.current = f;
      editor.current.setText(f.content);
      setLoaded({ modifiedMs: f.modifiedMs, lineEnding: f.lineEnding, size: f.size });
      setConflict(null);
      setDirty(false);
    } catch (e) {
      setError(e);
    }
  };

  return (
    <div class="text-editor">
      <div class="editor-bar">
        <button id="save" class="primary" disabled={!dirty && !conflict} onClick={() => save(false)}>
          {t("projects.save")}
        </button>
        <span class="muted" id="save-state">
          {dirty ? t("projects.unsaved") : saved ? t("projects.saved") : ""}
        </span>
        {loaded && <span class="muted small">{`${formatBytes(loaded.size)} · ${loaded.lineEnding}`}</span>}
        {blocks > 0 && (
          <>
            <span class="badge git-conflict" id="conflict-count">
              {t("editor.conflicts", { n: blocks })}
            </span>
            <button id="next-conflict" onClick={() => editor.current?.nextConflict()}>
              {t("editor.nextConflict")}
            </button>
          </>
        )}
      </div>
      {conflict && (
        <div class="conflict" role="alertdialog" id="conflict">
          <span>{errorText(conflict)}</span>
          <button id="conflict-overwrite" onClick={() => save(true)}>
            {t("projects.overwrite")}
          </button>
          <button id="conflict-reload" onClick={reload}>
            {t("projects.reload")}
          </button>
          <button onClick={() => setConflict(null)}>{t("common.cancel")}</button>
        </div>
      )}
      <CoreError error={error} />
      <div class="cm-host" ref={host} />
    </div>
  );
}

import { useState } from "preact/hooks";
import { api } from "../../api.js";
import { t } from "../../i18n.js";
import { joinPath, parentOf, baseName, copyName, validName } from "../../logic.js";

// New file/folder, rename, copy and trash on the selected item; names are typed
// into a small inline form.
export function FileActions({ root, selected, onError, onDone }) {
  const [mode, setMode] = useState(null);
  const [name, setName] = useState("");
  const target = selected || root;
  const start = (m) => {
    setMode(m);
    setName(m === "rename" ? baseName(target) : m === "copy" ? copyName(baseName(target), t("projects.copyWord")) : "");
  };
  const folderFor = async () => {
    if (!selected) return root;
    try {
      const st = await api.fs_stat({ path: selected });
      return st.kind === "dir" ? selected : parentOf(selected);
    } catch {
      return parentOf(selected);
    }
  };
  const submit = async (e) => {
    e.preventDefault();
    if (!validName(name)) {
      onError(t("projects.badName"));
      return;
    }
    onError(null);
    try {
      if (mode === "file" || mode === "dir") {
        const path = joinPath(await folderFor(), name);
        await (mode === "file" ? api.fs_create_file({ path }) : api.fs_create_dir({ path }));
        onDone(path);
      } else if (mode === "rename") {
        const to = joinPath(parentOf(target), name);
        await api.fs_rename({ from: target, to });
        onDone(to);
      } else if (mode === "copy") {
        const to = joinPath(parentOf(target), name);
        await api.fs_copy({ from: target, to });
        onDone(to);
      }
      setMode(null);
    } catch (err) {
      onError(err);
    }
  };
  const trash = async () => {
    if (!selected) return;
    if (!(await window.confirm(t("projects.trashConfirm", { name: baseName(selected) })))) return;
    try {
      await api.fs_trash({ path: selected });
      onDone(null);
    } catch (err) {
      onError(err);
    }
  };
  const onSelection = !!selected;
  return (
    <div class="file-actions">
      <div class="row">
        <button id="new-file" onClick={() => start("file")} >
          {t("projects.newFileShort")}
        </button>
        <button id="new-folder" onClick={() => start("dir")} >
          {t("projects.newFolderShort")}
        </button>
        <button id="rename" disabled={!onSelection} onClick={() => start("rename")} >
          {t("projects.rename")}
        </button>
        <button id="copy" disabled={!onSelection} onClick={() => start("copy")} >
          {t("projects.copy")}
        </button>
        <button id="trash" disabled={!onSelection} onClick={trash} title={t("projects.trash")}>
          {t("projects.trashShort")}
        </button>
        <button disabled={!onSelection} onClick={() => api.fs_reveal({ path: target }).catch(onError)} >
          {t("projects.reveal")}
        </button>
      </div>
      {mode && (
        <form class="row" onSubmit={submit}>
          <input id="name-input" value={name} onInput={(e) => setName(e.currentTarget.value)} ref={(el) => el && el.focus()} spellcheck={false} placeholder={t(`projects.${mode}Placeholder`)} />
          <button type="submit" class="primary">
            {t("common.ok")}
          </button>
          <button type="button" onClick={() => setMode(null)}>
            {t("common.cancel")}
          </button>
        </form>
      )}
    </div>
  );
}

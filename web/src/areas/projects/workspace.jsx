// The open project: its file tree with live updates and git badges, the side
// tabs (files or documentation), the open file and the preview pane.
import { useEffect, useRef, useState, useCallback } from "preact/hooks";
import { api, listen, EVENTS } from "../../api.js";
import { t } from "../../i18n.js";
import { gitBadges, relativeTo, baseName, viewKind } from "../../logic.js";
import { CoreError } from "../../ui.jsx";
import { previewFile } from "../../shared.js";
import { PreviewPane } from "../preview.jsx";
import { QuickOpen } from "./quick_open.jsx";
import { FileActions } from "./file_actions.jsx";
import { Folder } from "./folder.jsx";
import { Docs } from "./docs.jsx";
import { FileView } from "./file_view.jsx";

export function Workspace({ root, onChange }) {
  // Folder listings by path; watch ids by path; the expanded folders.
  const [folders, setFolders] = useState(new Map());
  const [expanded, setExpanded] = useState(new Set([root]));
  const [git, setGit] = useState(null);
  const [selected, setSelected] = useState(null);
  const [file, setFile] = useState(null); // {path, kind}
  const [error, setError] = useState(null);
  const [side, setSide] = useState("files");
  const [showPreview, setShowPreview] = useState(false);
  const watches = useRef(new Map()); // path -> watch id
  const gitTimer = useRef(null);

  const list = useCallback(async (path) => {
    try {
      const l = await api.fs_list_dir({ path });
      setFolders((m) => new Map(m).set(path, { entries: l.entries, truncated: l.truncated }));
    } catch (e) {
      setFolders((m) => new Map(m).set(path, { error: e, entries: [] }));
    }
  }, []);

  const refreshGit = useCallback(() => {
    clearTimeout(gitTimer.current);
    gitTimer.current = setTimeout(() => api.git_status({ dir: root }).then(setGit, () => setGit(null)), 150);
  }, [root]);

  const watch = async (path) => {
    if (watches.current.has(path)) return;
    watches.current.set(path, null);
    try {
      watches.current.set(path, await api.fs_watch({ path }));
    } catch {
      watches.current.delete(path);
    }
  };
  const unwatch = (path) => {
    const id = watches.current.get(path);
    watches.current.delete(path);
    if (id != null) api.fs_unwatch({ id }).catch(() => {});
  };

  useEffect(() => {
    list(root);
    watch(root);
    refreshGit();
    const off = listen(EVENTS.fsChange, ({ payload }) => {
      for (const [path, id] of watches.current) {
        if (id === payload?.id) {
          if (payload.kind === "removed") watches.current.delete(path);
          list(path);
          refreshGit();
        }
      }
    });
    return () => {
      off.then((f) => f());
      for (const path of [...watches.current.keys()]) unwatch(path);
    };
  }, [root]);

  const toggle = (path) => {
    setExpanded((s) => {
      const n = new Set(s);
      if (n.has(path)) {
        n.delete(path);
        unwatch(path);
      } else {
        n.add(path);
        list(path);
        watch(path);
      }
      return n;
    });
  };

  const openFile = (path) => {
    setSelected(path);
    setFile({ path, kind: viewKind(path), at: Date.now() });
    previewFile.set({ path, root });
  };

  const badges = gitBadges(git);
  const gitRoot = git?.root || root;
  const badgeOf = (path) => {
    const rel = relativeTo(gitRoot, path);
    if (rel == null) return null;
    return badges.files.get(rel) || (badges.folders.has(rel) ? { letter: "•", status: "inside" } : null);
  };

  return (
    <div class="workspace">
      <aside class="sidebar">
        <div class="project-head">
          <strong title={root}>{baseName(root)}</strong>
          {git?.isRepo && (
            <span class="branch" title={git.upstream || ""}>
              ⎇ {git.branch || (git.detached ? "HEAD" : "")}
              {git.ahead ? ` ↑${git.ahead}` : ""}
              {git.behind ? ` ↓${git.behind}` : ""}
            </span>
          )}
          <button onClick={onChange} id="change-project">
            {t("projects.change")}
          </button>
        </div>
        <QuickOpen root={root} onOpen={openFile} />
        <div class="side-tabs">
          <button class={side === "files" ? "active" : ""} onClick={() => setSide("files")}>
            {t("projects.files")}
          </button>
          <button class={side === "docs" ? "active" : ""} id="docs-tab" onClick={() => setSide("docs")}>
            {t("projects.docs")}
          </button>
        </div>
        {side === "files" ? (
          <>
            <FileActions root={root} selected={selected} folders={folders} onError={setError} onDone={(p) => p && setSelected(p)} />
            <CoreError error={error} />
            <div class="tree" role="tree" id="file-tree">
              <Folder path={root} depth={0} folders={folders} expanded={expanded} toggle={toggle} open={openFile} selected={selected} select={setSelected} badgeOf={badgeOf} />
            </div>
          </>
        ) : (
          <Docs root={root} onOpen={openFile} />
        )}
      </aside>
      <section class="editor-host">
        {file ? (
          <FileView key={file.path + file.at} file={file} root={gitRoot} badge={badgeOf(file.path)} onPreview={() => setShowPreview(true)} />
        ) : (
          <div class="empty">{t("projects.pickFile")}</div>
        )}
      </section>
      {showPreview && <PreviewPane onClose={() => setShowPreview(false)} />}
    </div>
  );
}

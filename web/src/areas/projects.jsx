// Projects: open a folder (folder browser or the repositories under the project
// roots), its file tree with live updates and git badges, file operations,
// quick open, the editor with save and conflict choice, the diff, images and
// binary files, the documentation scan, and the preview pane.
import { useEffect, useRef, useState, useCallback } from "preact/hooks";
import { api, listen, EVENTS, errorText } from "../api.js";
import { t } from "../i18n.js";
import {
  gitBadges,
  relativeTo,
  joinPath,
  parentOf,
  baseName,
  copyName,
  validName,
  viewKind,
  diffLines,
  formatBytes,
} from "../logic.js";
import { CoreError, useLocale, useSignal } from "../ui.jsx";
import { currentProject, previewFile } from "../shared.js";
import { PreviewPane } from "./preview.jsx";

const PROJECT_KEY = "velmor.project";

export function Projects() {
  useLocale();
  const project = useSignal(currentProject);
  const [picking, setPicking] = useState(false);
  useEffect(() => {
    if (!currentProject.get()) {
      try {
        const kept = localStorage.getItem(PROJECT_KEY);
        if (kept) currentProject.set(kept);
      } catch {}
    }
  }, []);
  const open = (path) => {
    try {
      localStorage.setItem(PROJECT_KEY, path);
    } catch {}
    currentProject.set(path);
    setPicking(false);
  };
  if (!project || picking) return <ProjectPicker onOpen={open} onCancel={project ? () => setPicking(false) : null} />;
  return <Workspace key={project} root={project} onChange={() => setPicking(true)} />;
}

// --- choosing a project -----------------------------------------------------

function ProjectPicker({ onOpen, onCancel }) {
  const [listing, setListing] = useState(null);
  const [error, setError] = useState(null);
  const [path, setPath] = useState("");
  const repos = useRepos();
  const seq = useRef(0);
  // Only the latest request's answer is shown.
  const browse = async (p) => {
    const mine = ++seq.current;
    setError(null);
    try {
      const l = await api.list_dirs(p ? { path: p } : {});
      if (mine !== seq.current) return;
      setListing(l);
      setPath(l.path || "");
    } catch (e) {
      if (mine === seq.current) setError(e);
    }
  };
  useEffect(() => {
    browse(null);
  }, []);
  return (
    <div class="picker">
      <div class="picker-col">
        <h2>{t("projects.browse")}</h2>
        <form
          class="row"
          onSubmit={(e) => {
            e.preventDefault();
            browse(e.currentTarget.querySelector("#folder-path").value);
          }}
        >
          <input id="folder-path" value={path} onInput={(e) => setPath(e.currentTarget.value)} spellcheck={false} />
          <button type="submit">{t("projects.go")}</button>
          <button type="button" id="open-folder" class="primary" disabled={!listing?.path} onClick={() => onOpen(listing.path)}>
            {t("projects.openThis")}
          </button>
          {onCancel && (
            <button type="button" onClick={onCancel}>
              {t("common.cancel")}
            </button>
          )}
        </form>
        <CoreError error={error} />
        {listing && (
          <ul class="list folder-list">
            {listing.parent && (
              <li>
                <button onClick={() => browse(listing.parent)}>↑ ..</button>
              </li>
            )}
            {listing.entries.map((e) => (
              <li>
                <button onClick={() => browse(e.path)} onDblClick={() => onOpen(e.path)}>
                  {e.name}/
                </button>
              </li>
            ))}
            {listing.truncated && <li class="muted">{t("common.truncated")}</li>}
          </ul>
        )}
      </div>
      <div class="picker-col">
        <h2>{t("projects.repos")}</h2>
        <CoreError error={repos.error} />
        {repos.value && (
          <>
            <div class="muted small">
              {repos.value.roots.map((r) => (
                <span class={r.exists ? "" : "strike"}>{r.path} </span>
              ))}
            </div>
            <ul class="list repo-list">
              {repos.value.repos.map((r) => (
                <li>
                  <button onClick={() => onOpen(r.path)} title={r.path}>
                    {r.name} <span class="muted">{r.root}</span>
                  </button>
                </li>
              ))}
              {repos.value.repos.length === 0 && <li class="muted">{t("projects.noRepos")}</li>}
            </ul>
          </>
        )}
      </div>
    </div>
  );
}

function useRepos() {
  const [state, setState] = useState({ value: null, error: null });
  useEffect(() => {
    api.list_repo_dirs().then(
      (value) => setState({ value, error: null }),
      (error) => setState({ value: null, error }),
    );
  }, []);
  return state;
}

// --- the open project -------------------------------------------------------

function Workspace({ root, onChange }) {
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

function Folder({ path, depth, folders, expanded, toggle, open, selected, select, badgeOf }) {
  const listing = folders.get(path);
  if (!listing) return <div class="muted tree-row" style={{ paddingLeft: `${depth * 14 + 8}px` }}>…</div>;
  if (listing.error) return <CoreError error={listing.error} />;
  return (
    <>
      {listing.entries.map((e) => {
        const isDir = e.kind === "dir" || e.targetKind === "dir";
        const badge = badgeOf(e.path);
        const dragStart = (ev) => {
          // The core starts the system's own drag with the file.
          ev.preventDefault();
          api.fs_drag_out({ paths: [e.path] }).catch(() => {});
        };
        return (
          <>
            <div
              class={`tree-row${selected === e.path ? " selected" : ""}${e.hidden ? " hidden-file" : ""}`}
              role="treeitem"
              data-path={e.path}
              draggable
              onDragStart={dragStart}
              style={{ paddingLeft: `${depth * 14 + 8}px` }}
              onClick={() => (isDir ? (select(e.path), toggle(e.path)) : open(e.path))}
            >
              <span class="twisty">{isDir ? (expanded.has(e.path) ? "▾" : "▸") : ""}</span>
              <span class="name">{e.name}</span>
              {badge && (
                <span class={`badge git-${badge.status}`} title={badge.status}>
                  {badge.letter}
                </span>
              )}
            </div>
            {isDir && expanded.has(e.path) && (
              <Folder path={e.path} depth={depth + 1} folders={folders} expanded={expanded} toggle={toggle} open={open} selected={selected} select={select} badgeOf={badgeOf} />
            )}
          </>
        );
      })}
      {listing.truncated && <div class="muted tree-row">{t("common.truncated")}</div>}
    </>
  );
}

// New file/folder, rename, copy and trash on the selected item; names are typed
// into a small inline form.
function FileActions({ root, selected, onError, onDone }) {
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

// Quick open: the project's files by name as the user types (Ctrl+P focuses it).
function QuickOpen({ root, onOpen }) {
  const [query, setQuery] = useState("");
  const [result, setResult] = useState(null);
  const [error, setError] = useState(null);
  const [index, setIndex] = useState(0);
  const input = useRef(null);
  const seq = useRef(0);
  useEffect(() => {
    const key = (e) => {
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "p" && input.current?.offsetParent) {
        e.preventDefault();
        input.current.focus();
      }
    };
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, []);
  useEffect(() => {
    if (!query) {
      setResult(null);
      return;
    }
    const mine = ++seq.current;
    const timer = setTimeout(async () => {
      try {
        const r = await api.fs_find({ root, query, limit: 50 });
        if (mine === seq.current) {
          setResult(r);
          setError(null);
          setIndex(0);
        }
      } catch (e) {
        if (mine === seq.current) setError(e);
      }
    }, 60);
    return () => clearTimeout(timer);
  }, [query, root]);
  const files = (result?.items || []).filter((i) => i.kind !== "dir");
  const choose = (item) => {
    setQuery("");
    setResult(null);
    onOpen(item.path);
  };
  return (
    <div class="quick-open">
      <input
        id="quick-open"
        ref={input}
        value={query}
        placeholder={t("projects.quickOpen")}
        spellcheck={false}
        onInput={(e) => setQuery(e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key === "ArrowDown") setIndex((i) => Math.min(i + 1, files.length - 1));
          else if (e.key === "ArrowUp") setIndex((i) => Math.max(i - 1, 0));
          else if (e.key === "Enter" && files[index]) choose(files[index]);
          else if (e.key === "Escape") setQuery("");
        }}
      />
      <CoreError error={error} />
      {files.length > 0 && (
        <ul class="list quick-results">
          {files.map((item, i) => (
            <li class={i === index ? "active" : ""}>
              <button onClick={() => choose(item)}>{item.relative}</button>
            </li>
          ))}
          {result.truncated && <li class="muted">{t("common.truncated")}</li>}
        </ul>
      )}
    </div>
  );
}

// --- one file ---------------------------------------------------------------

function FileView({ file, root, badge, onPreview }) {
  const [mode, setMode] = useState(file.kind === "text" ? "edit" : file.kind);
  const header = (
    <div class="file-head">
      <span class="file-name" title={file.path}>
        {relativeTo(root, file.path) ?? file.path}
      </span>
      {badge && <span class={`badge git-${badge.status}`}>{badge.letter}</span>}
      <span class="spacer" />
      {badge && file.kind === "text" && (
        <button id="show-diff" class={mode === "diff" ? "active" : ""} onClick={() => setMode(mode === "diff" ? "edit" : "diff")}>
          {t("projects.diff")}
        </button>
      )}
      <button onClick={onPreview} id="open-preview">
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
      {mode === "diff" && <DiffView root={root} path={file.path} />}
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

// The editor with its save: a save over a file that changed on disk is refused
// by the core as a conflict, and the user chooses what happens.
function TextEditor({ path, onBinary }) {
  const host = useRef(null);
  const editor = useRef(null);
  const [loaded, setLoaded] = useState(null); // {modifiedMs, lineEnding}
  const [dirty, setDirty] = useState(false);
  const [error, setError] = useState(null);
  const [conflict, setConflict] = useState(null);
  const [saved, setSaved] = useState(false);
  const base = useRef(null);
  const saveRef = useRef(() => {});

  useEffect(() => {
    let gone = false;
    (async () => {
      try {
        const [f, { createEditor }] = await Promise.all([api.fs_read_text({ path }), import("../editor.js")]);
        if (gone) return;
        base.current = f;
        setLoaded({ modifiedMs: f.modifiedMs, lineEnding: f.lineEnding, size: f.size });
        editor.current = createEditor(host.current, {
          text: f.content,
          path,
          onChange: () => {
            setDirty(true);
            setSaved(false);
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

function DiffView({ root, path }) {
  const [diff, setDiff] = useState(null);
  const [error, setError] = useState(null);
  useEffect(() => {
    api.git_diff({ root, path }).then(setDiff, setError);
  }, [root, path]);
  return (
    <div class="diff-view" id="diff-view">
      <CoreError error={error} />
      {diff && diff.untracked && <div class="muted">{t("projects.untracked")}</div>}
      {diff && (
        <pre>
          {diffLines(diff.diff).map((l) => (
            <div class={`diff-${l.kind}`}>{l.text || " "}</div>
          ))}
        </pre>
      )}
      {diff?.truncated && <div class="muted">{t("common.truncated")}</div>}
    </div>
  );
}

function ImageView({ path }) {
  const [image, setImage] = useState(null);
  const [error, setError] = useState(null);
  useEffect(() => {
    api.fs_read_image({ path }).then(setImage, setError);
  }, [path]);
  return (
    <div class="image-view">
      <CoreError error={error} />
      {image && (
        <>
          <img src={image.dataUrl} alt={baseName(path)} />
          <div class="muted">{formatBytes(image.size)}</div>
        </>
      )}
    </div>
  );
}

function BinaryView({ path }) {
  const [stat, setStat] = useState(null);
  useEffect(() => {
    api.fs_stat({ path }).then(setStat, () => {});
  }, [path]);
  return (
    <div class="empty binary-view">
      <div>{t("projects.binary")}</div>
      {stat && <div class="muted">{formatBytes(stat.size)}</div>}
      <button onClick={() => api.fs_open_default({ path }).catch(() => {})}>{t("projects.openDefault")}</button>
    </div>
  );
}

// The documentation scan: the project's Markdown documents and what the scan
// could not read.
function Docs({ root, onOpen }) {
  const [scan, setScan] = useState(null);
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  const token = useRef(null);
  const run = async () => {
    setBusy(true);
    setError(null);
    const mine = String(Date.now());
    token.current = mine;
    try {
      const r = await api.docgraph_scan({ key: "docs-panel", token: mine, root });
      if (token.current === mine) setScan(r);
    } catch (e) {
      if (token.current === mine) setError(e);
    } finally {
      if (token.current === mine) setBusy(false);
    }
  };
  useEffect(() => {
    run();
    return () => api.docgraph_cancel({ key: "docs-panel" }).catch(() => {});
  }, [root]);
  return (
    <div class="docs">
      <div class="row">
        <button onClick={run} disabled={busy}>
          {t("docs.rescan")}
        </button>
        {busy && (
          <button onClick={() => api.docgraph_cancel({ key: "docs-panel", token: token.current }).catch(setError)}>{t("common.cancel")}</button>
        )}
      </div>
      <CoreError error={error} />
      {scan && (
        <>
          <div class="muted small">
            {t("docs.summary", { docs: scan.docs.length, dirs: scan.dirs, ms: scan.elapsedMs })}
            {scan.partial && ` · ${t("docs.partial")}`}
          </div>
          <ul class="list">
            {scan.docs.map((d) => (
              <li>
                <button onClick={() => onOpen(joinPath(scan.root, d.relative))}>{d.relative}</button>
              </li>
            ))}
          </ul>
          {scan.issues.length > 0 && (
            <>
              <h3>{t("docs.issues", { n: scan.issuesTotal })}</h3>
              <ul class="list issues">
                {scan.issues.map((i) => (
                  <li>
                    <span class="badge">{i.code}</span> {i.relative}
                  </li>
                ))}
              </ul>
            </>
          )}
        </>
      )}
    </div>
  );
}

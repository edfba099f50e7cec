// One folder of the file tree, its open subfolders drawn inside it.
import { api } from "../../api.js";
import { t } from "../../i18n.js";
import { CoreError } from "../../ui.jsx";
import { shownInTree } from "../../logic.js";
import { BadgeMark } from "./badge.jsx";

export function Folder({ path, depth, folders, expanded, toggle, open, selected, select, badgeOf }) {
  const listing = folders.get(path);
  if (!listing) return <div class="muted tree-row" style={{ paddingLeft: `${depth * 14 + 8}px` }}>…</div>;
  if (listing.error) return <CoreError error={listing.error} />;
  return (
    <>
      {listing.entries.filter(shownInTree).map((e) => {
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
              {badge && <BadgeMark badge={badge} />}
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

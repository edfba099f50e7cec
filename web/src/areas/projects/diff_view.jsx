// A changed file against git: the last commit's text beside the working
// tree's (or the change inline), with which of its changes are staged and
// which are not; git's own lines when the text cannot be rebuilt from them.
import { useEffect, useRef, useState } from "preact/hooks";
import { api } from "../../api.js";
import { t } from "../../i18n.js";
import { diffLines, textBeforeDiff } from "../../logic.js";
import { CoreError } from "../../ui.jsx";

const MODE_KEY = "velmor.diffMode";

function keptMode() {
  try {
    return localStorage.getItem(MODE_KEY) === "inline" ? "inline" : "split";
  } catch {
    return "split";
  }
}

// The working tree's text of the file: empty when it was deleted, null when
// it is not text.
async function currentText(path) {
  try {
    return (await api.fs_read_text({ path })).content;
  } catch (e) {
    if (e?.code === "not_found") return "";
    return null;
  }
}

export function DiffView({ root, path, badge }) {
  const [diff, setDiff] = useState(null);
  const [texts, setTexts] = useState(null); // {before, after} or null
  const [error, setError] = useState(null);
  const [mode, setMode] = useState(keptMode);
  const host = useRef(null);

  useEffect(() => {
    let gone = false;
    setDiff(null);
    setTexts(null);
    (async () => {
      try {
        const [d, after] = await Promise.all([api.git_diff({ root, path }), currentText(path)]);
        if (gone) return;
        setDiff(d);
        const before = after == null || d.truncated ? null : d.untracked ? "" : textBeforeDiff(after, d.diff);
        setTexts(before == null ? null : { before, after });
      } catch (e) {
        if (!gone) setError(e);
      }
    })();
    return () => {
      gone = true;
    };
  }, [root, path]);

  useEffect(() => {
    if (!texts || !host.current) return;
    let view = null;
    let gone = false;
    import("../../diff_editor.js").then(({ createDiff }) => {
      if (!gone) view = createDiff(host.current, { ...texts, path, mode });
    }, setError);
    return () => {
      gone = true;
      view?.destroy();
    };
  }, [texts, mode, path]);

  const choose = (next) => {
    setMode(next);
    try {
      localStorage.setItem(MODE_KEY, next);
    } catch {}
  };
  const where = [];
  if (badge?.staged && badge.status !== "untracked") where.push(t("diff.staged"));
  if (badge?.worktree && badge.status !== "untracked") where.push(t("diff.unstaged"));

  return (
    <div class="diff-view" id="diff-view" data-mode={texts ? mode : "lines"}>
      <div class="diff-bar">
        {texts && (
          <span class="segmented">
            <button id="diff-split" class={mode === "split" ? "active" : ""} onClick={() => choose("split")}>
              {t("diff.split")}
            </button>
            <button id="diff-inline" class={mode === "inline" ? "active" : ""} onClick={() => choose("inline")}>
              {t("diff.inline")}
            </button>
          </span>
        )}
        {texts && <span class="muted small">{t("diff.sides")}</span>}
        {where.map((w) => (
          <span class="badge diff-where">{w}</span>
        ))}
        {where.length === 2 && <span class="muted small" id="diff-together">{t("diff.together")}</span>}
      </div>
      <CoreError error={error} />
      {diff && diff.untracked && <div class="muted">{t("projects.untracked")}</div>}
      {texts ? (
        <div class="diff-host" ref={host} />
      ) : (
        diff && (
          <pre class="diff-lines">
            {diffLines(diff.diff).map((l) => (
              <div class={`diff-${l.kind}`}>{l.text || " "}</div>
            ))}
          </pre>
        )
      )}
      {diff?.truncated && <div class="muted">{t("common.truncated")}</div>}
    </div>
  );
}

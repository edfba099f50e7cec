// A changed file against git: its diff lines, or that git does not track it.
import { useEffect, useState } from "preact/hooks";
import { api } from "../../api.js";
import { t } from "../../i18n.js";
import { diffLines } from "../../logic.js";
import { CoreError } from "../../ui.jsx";

export function DiffView({ root, path }) {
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

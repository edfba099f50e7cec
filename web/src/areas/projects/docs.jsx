import { useEffect, useRef, useState } from "preact/hooks";
import { api } from "../../api.js";
import { t } from "../../i18n.js";
import { joinPath } from "../../logic.js";
import { CoreError } from "../../ui.jsx";

// The documentation scan: the project's Markdown documents and what the scan
// could not read.
export function Docs({ root, onOpen }) {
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

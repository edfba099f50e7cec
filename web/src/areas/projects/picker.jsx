// Choosing a project: a folder browser and the repositories found under the
// project roots.
import { useEffect, useRef, useState } from "preact/hooks";
import { api } from "../../api.js";
import { t } from "../../i18n.js";
import { CoreError } from "../../ui.jsx";

export function ProjectPicker({ onOpen, onCancel }) {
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

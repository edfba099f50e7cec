// Choosing a project: a folder browser and the repositories found under the
// project roots.
import { useEffect, useRef, useState } from "preact/hooks";
import { api } from "../../api.js";
import { t } from "../../i18n.js";
import { activeArea } from "../../shared.js";
import { CoreError, useSignal } from "../../ui.jsx";

// The one failure of the folder browser that is not a refusal.
const NO_HOME = "unknown path";

export function ProjectPicker({ onOpen, onCancel }) {
  const [listing, setListing] = useState(null);
  const [error, setError] = useState(null);
  const [refused, setRefused] = useState(false);
  const [path, setPath] = useState("");
  // The starting points: the folders inside which the browser may go.
  const [roots, setRoots] = useState([]);
  const area = useSignal(activeArea);
  const repos = useRepos(area === "projects");
  const seq = useRef(0);
  const shownPath = useRef("");
  // Only the latest request's answer is shown.
  const browse = async (p) => {
    const mine = ++seq.current;
    setError(null);
    setRefused(false);
    try {
      const l = await api.list_dirs(p ? { path: p } : {});
      if (mine !== seq.current) return;
      setListing(l);
      setPath(l.path || "");
      shownPath.current = l.path || "";
      if (!l.path) setRoots(l.entries.map((e) => e.path));
    } catch (e) {
      if (mine !== seq.current) return;
      setError(e);
      setRefused(Boolean(p) && e !== NO_HOME);
    }
  };
  // The project folders come from the preferences, which change in another
  // area: the starting points are read again each time this area is shown.
  useEffect(() => {
    if (area !== "projects") return;
    if (!shownPath.current) browse(null);
    else
      api.list_dirs({}).then(
        (l) => setRoots(l.entries.map((e) => e.path)),
        () => {},
      );
  }, [area]);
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
        {refused ? (
          <div class="core-error folder-refused" role="alert">
            {t("projects.folderRefused", { roots: roots.join(", "), where: `${t("area.prefs")} → ${t("prefs.section.projectRoots")}` })}
          </div>
        ) : (
          <CoreError error={error} />
        )}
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

// The repositories under the project folders, listed again whenever the area
// is shown (the preferences that name the folders may have changed meanwhile).
function useRepos(shown) {
  const [state, setState] = useState({ value: null, error: null });
  const seq = useRef(0);
  useEffect(() => {
    if (!shown) return;
    const mine = ++seq.current;
    api.list_repo_dirs().then(
      (value) => mine === seq.current && setState({ value, error: null }),
      (error) => mine === seq.current && setState({ value: null, error }),
    );
  }, [shown]);
  return state;
}

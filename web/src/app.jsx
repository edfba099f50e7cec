// The studio: the notch strip on top, a rail of areas on the left, the shown
// area on the right. Areas load on first visit (each is its own chunk) and stay
// mounted so terminals and editors keep their state.
import { render } from "preact";
import { useEffect, useState } from "preact/hooks";
import { t } from "./i18n.js";
import { useLocale, useSignal } from "./ui.jsx";
import { activeArea } from "./shared.js";
import { Terminals } from "./areas/terminals.jsx";
import { Notch } from "./areas/notch.jsx";

const AREAS = [
  { id: "terminals", label: "area.terminals", load: null },
  { id: "projects", label: "area.projects", load: () => import("./areas/projects.jsx").then((m) => m.Projects) },
  { id: "agents", label: "area.agents", load: () => import("./areas/agents.jsx").then((m) => m.Agents) },
  { id: "browser", label: "area.browser", load: () => import("./areas/browser.jsx").then((m) => m.DevBrowser) },
  { id: "remote", label: "area.remote", load: () => import("./areas/remote.jsx").then((m) => m.Remote) },
  { id: "prefs", label: "area.prefs", load: () => import("./areas/prefs.jsx").then((m) => m.Preferences) },
];

function Lazy({ load }) {
  const [Comp, setComp] = useState(null);
  const [error, setError] = useState(null);
  useEffect(() => {
    load().then((c) => setComp(() => c), setError);
  }, []);
  if (error) return <div class="core-error">{String(error)}</div>;
  return Comp ? <Comp /> : <div class="loading">{t("common.loading")}</div>;
}

function App() {
  useLocale();
  const area = useSignal(activeArea);
  const [visited, setVisited] = useState(new Set(["terminals"]));
  useEffect(() => {
    if (!visited.has(area)) setVisited(new Set([...visited, area]));
  }, [area]);
  return (
    <div class="studio">
      <Notch />
      <div class="studio-body">
        <nav class="rail">
          {AREAS.map((a) => (
            <button id={`area-${a.id}`} class={a.id === area ? "active" : ""} onClick={() => activeArea.set(a.id)}>
              {t(a.label)}
            </button>
          ))}
        </nav>
        <main class="area-host">
          {AREAS.map((a) =>
            visited.has(a.id) || a.id === area ? (
              <div class={`area${a.id === area ? " shown" : ""}`} id={`${a.id}-area`} key={a.id}>
                {a.load ? <Lazy load={a.load} /> : <Terminals />}
              </div>
            ) : null,
          )}
        </main>
      </div>
    </div>
  );
}

export function mountApp(host) {
  render(<App />, host);
}

// The notch: an always-visible strip with the running agent sessions and the
// usage windows per profile, as the notch preferences say (visibility, which
// profiles, their order and limits). It follows the core's notch events.
import { useEffect, useState } from "preact/hooks";
import { api, listen, EVENTS } from "../api.js";
import { t } from "../i18n.js";
import { headlineWindow, percent, usageLevel, roughDuration, isStale, baseName } from "../logic.js";
import { CoreError, useLocale } from "../ui.jsx";
import { focusTag, activeArea } from "../shared.js";

export function Notch() {
  useLocale();
  const [state, setState] = useState(null);
  const [error, setError] = useState(null);
  const [now, setNow] = useState(Date.now());

  useEffect(() => {
    api.notch_state().then(setState, setError);
    const offs = [
      listen(EVENTS.notchSessions, ({ payload }) =>
        setState((s) => ({ ...(s || {}), sessions: payload?.byProfile || {}, activity: payload?.activity || {} })),
      ),
      listen(EVENTS.notchUsage, ({ payload }) => setState((s) => ({ ...(s || {}), profiles: Array.isArray(payload) ? payload : [] }))),
      listen(EVENTS.notchPrefs, ({ payload }) => setState((s) => ({ ...(s || {}), prefs: payload }))),
      listen(EVENTS.notchFocusSession, ({ payload }) => payload?.ptyTag && focusTag.set({ tag: payload.ptyTag })),
      listen(EVENTS.notchOpenSettings, () => activeArea.set("prefs")),
    ];
    const timer = setInterval(() => setNow(Date.now()), 30000);
    return () => {
      clearInterval(timer);
      for (const off of offs) off.then((f) => f());
    };
  }, []);

  const prefs = state?.prefs || {};
  const visibility = prefs.visibility || "open";
  const setVisibility = (v) => api.notch_set_visibility({ visibility: v }).catch(setError);

  if (visibility === "hidden" && state)
    return (
      <div id="notch" class="notch hidden-notch">
        <button class="notch-toggle" onClick={() => setVisibility("open")} title={t("notch.show")}>
          ▾
        </button>
      </div>
    );

  const sessions = Object.values(state?.sessions || {}).flat();
  const profiles = state?.profiles || [];
  const collapsed = visibility === "collapsed";

  return (
    <div id="notch" class={`notch${collapsed ? " collapsed" : ""}`}>
      {error && !state ? (
        <span class="notch-error">
          <span class="notch-label">{t("notch.title")}</span>
          <CoreError error={error} />
        </span>
      ) : (
        <>
          <div class="notch-sessions">
            {sessions.length === 0 && <span class="muted">{t("notch.noSessions")}</span>}
            {sessions.map((s) => (
              <button
                class={`session state-${s.state}`}
                data-session={s.id}
                title={[s.name, s.cwd, s.waitingFor].filter(Boolean).join(" · ")}
                onClick={() => api.notch_focus_session({ sessionId: s.id }).catch(setError)}
              >
                <span class="dot" />
                {!collapsed && (
                  <>
                    <span class="session-name">{s.name}</span>
                    {s.cwd && <span class="muted"> · {baseName(s.cwd)}</span>}
                    <span class="muted"> · {t(`notch.state.${s.state}`)}</span>
                  </>
                )}
              </button>
            ))}
          </div>
          <div class="notch-usage">
            {profiles.map((p) => (
              <Usage snapshot={p} prefs={prefs} now={now} collapsed={collapsed} />
            ))}
          </div>
          <div class="notch-actions">
            <button title={t("notch.refresh")} onClick={() => api.notch_refresh({}).catch(setError)}>
              ⟳
            </button>
            <button title={collapsed ? t("notch.expand") : t("notch.collapse")} onClick={() => setVisibility(collapsed ? "open" : "collapsed")}>
              {collapsed ? "▸" : "▴"}
            </button>
            <button title={t("notch.hide")} onClick={() => setVisibility("hidden")}>
              ×
            </button>
          </div>
          {error && state && <CoreError error={error} />}
        </>
      )}
    </div>
  );
}

export function ageText(ms) {
  const d = roughDuration(ms);
  return t(`time.${d.unit}`, { n: d.n });
}

function Usage({ snapshot, prefs, now, collapsed }) {
  const w = headlineWindow(snapshot);
  const pct = percent(w?.usedFraction);
  const level = usageLevel(w?.usedFraction, prefs);
  const stale = isStale(snapshot);
  const status = snapshot.status?.kind;
  const resets = w?.resetsAtMs ? ageText(w.resetsAtMs - now) : null;
  const age = snapshot.fetchedAtMs ? ageText(now - snapshot.fetchedAtMs) : null;
  const title = [
    snapshot.label,
    w?.label,
    resets && t("usage.resetsIn", { when: resets }),
    snapshot.source && t("usage.source", { source: snapshot.source }),
    age && t("usage.age", { age }),
    stale && t("usage.stale"),
    status && status !== "ok" && status !== "stale" && (snapshot.status.message || t(`usage.status.${status}`)),
  ]
    .filter(Boolean)
    .join(" · ");
  return (
    <span class={`usage level-${level}${stale ? " stale" : ""}`} title={title} data-profile={snapshot.id}>
      <span class="usage-label">{snapshot.label}</span>
      {pct != null ? (
        <>
          <span class="bar">
            <span style={{ width: `${Math.min(100, Math.max(0, pct))}%` }} />
          </span>
          <span>{pct}%</span>
          {!collapsed && resets && <span class="muted">↻ {resets}</span>}
        </>
      ) : (
        <span class="muted">{status && status !== "ok" ? t(`usage.status.${status}`) : "–"}</span>
      )}
      {stale && <span class="stale-mark">{t("usage.staleShort")}</span>}
    </span>
  );
}

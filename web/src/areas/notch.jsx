// The notch: an always-visible strip with the running agent sessions and the
// usage windows per profile, as the notch preferences say (visibility, which
// profiles, their order and limits). It follows the core's notch events.
import { useEffect, useState } from "preact/hooks";
import { api, listen, EVENTS } from "../api.js";
import { t, locale } from "../i18n.js";
import { shownWindows, windowLabel, resetWhen, percent, usageLevel, roughDuration, isStale, oldFiguresAge, baseName } from "../logic.js";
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
      // Which profiles the strip shows and in what order follows from the
      // preferences: the core's picture is read again after a change.
      listen(EVENTS.notchPrefs, ({ payload }) => {
        setState((s) => ({ ...(s || {}), prefs: payload }));
        api.notch_state().then(setState, () => {});
      }),
      listen(EVENTS.notchFocusSession, ({ payload }) => payload?.ptyTag && focusTag.set({ tag: payload.ptyTag })),
      listen(EVENTS.notchOpenSettings, () => {
        activeArea.set("prefs");
        showNotchSettings();
      }),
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
  // A session names its profile by the label the notch shows for it.
  const labels = Object.fromEntries([...(state?.allProfiles || []), ...profiles].map((p) => [p.id, p.label]));
  const multipleProfiles = Object.keys(state?.sessions || {}).length > 1;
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
                class={`session state-${s.state}${s.ptyTag ? "" : " no-terminal"}`}
                data-session={s.id}
                data-tag={s.ptyTag || ""}
                title={[
                  labels[s.profileId] || s.profileId,
                  s.name,
                  s.cwd,
                  t(`notch.state.${s.state}`) + (s.waitingFor ? `: ${s.waitingFor}` : ""),
                  s.sinceMs && ageText(now - s.sinceMs),
                  !s.ptyTag && t("notch.noTerminal"),
                ]
                  .filter(Boolean)
                  .join(" · ")}
                onClick={() => api.notch_focus_session({ sessionId: s.id }).catch(setError)}
              >
                <span class="dot" />
                {!collapsed && (
                  <>
                    <span class="session-name">{s.name}</span>
                    {s.cwd && baseName(s.cwd) !== s.name && <span class="muted"> · {baseName(s.cwd)}</span>}
                    {multipleProfiles && <span class="muted session-profile"> · {labels[s.profileId] || s.profileId}</span>}
                    <span class="muted session-state"> · {t(`notch.state.${s.state}`)}</span>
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
            <button class="notch-settings" title={t("notch.settings")} onClick={() => api.notch_open_settings({}).catch(setError)}>
              ⚙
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

// The preferences area may still be loading: wait a few frames for the
// notch section, then bring it into view.
function showNotchSettings(frames = 120) {
  const section = document.querySelector("#prefs-notch");
  if (section) section.scrollIntoView({ block: "start" });
  else if (frames > 0) requestAnimationFrame(() => showNotchSettings(frames - 1));
}

export function ageText(ms) {
  const d = roughDuration(ms);
  return t(`time.${d.unit}`, { n: d.n });
}

// A window's name in the current language.
export function windowName(w) {
  const name = windowLabel(w);
  return name.key ? t(name.key, { count: name.count }) : name.raw;
}

// When a window resets, as the notch's reset-time preference says.
export function resetText(resetsAtMs, now, format) {
  const when = resetWhen(resetsAtMs, now, format);
  if (!when) return null;
  if (when.kind === "in") return ageText(when.ms);
  // Within a week the weekday names the day; further away the date does.
  const options =
    resetsAtMs - now < 6 * 86400000 ? { weekday: "short", hour: "2-digit", minute: "2-digit" } : { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit" };
  return when.date.toLocaleString(locale.get(), options);
}

function Usage({ snapshot, prefs, now, collapsed }) {
  const windows = shownWindows(snapshot);
  const stale = isStale(snapshot);
  const status = snapshot.status?.kind;
  const muted = !!prefs?.profiles?.[snapshot.id]?.muted;
  const age = snapshot.fetchedAtMs ? ageText(now - snapshot.fetchedAtMs) : null;
  const shown = collapsed ? windows.slice(0, 1) : windows;
  const problem = status && status !== "ok" && status !== "stale" ? snapshot.status.message || t(`usage.status.${status}`) : null;
  const oldAge = oldFiguresAge(snapshot, now);
  // The strip has room for the headline and weekly windows; the title names
  // every limit the profile has.
  const title = [
    snapshot.label,
    snapshot.plan,
    ...(snapshot.windows || []).map((w) => {
      const pct = percent(w.usedFraction);
      const reset = resetText(w.resetsAtMs, now, prefs?.resetTimeFormat);
      return [windowName(w), pct != null && `${pct}%`, reset && resetLine(reset, w.resetsAtMs, now, prefs)].filter(Boolean).join(" ");
    }),
    snapshot.source && t("usage.source", { source: snapshot.source }),
    age && t("usage.age", { age }),
    stale && t("usage.stale"),
    muted && t("usage.muted"),
    problem,
  ]
    .filter(Boolean)
    .join(" · ");
  return (
    <span class={`usage${stale ? " stale" : ""}`} title={title} data-profile={snapshot.id} data-source={snapshot.source || ""}>
      <span class="usage-label">{snapshot.label}</span>
      {shown.length ? (
        shown.map((w) => {
          const pct = percent(w.usedFraction);
          const reset = resetText(w.resetsAtMs, now, prefs?.resetTimeFormat);
          return (
            <span class={`window level-${usageLevel(w.usedFraction, prefs)}`} data-window={w.id}>
              {!collapsed && <span class="muted window-name">{windowName(w)}</span>}
              <span class="bar">
                <span style={{ width: `${Math.min(100, Math.max(0, pct ?? 0))}%` }} />
              </span>
              <span class="window-percent">{pct != null ? `${pct}%` : "–"}</span>
              {!collapsed && reset && <span class="muted window-reset">↻ {reset}</span>}
            </span>
          );
        })
      ) : (
        <span class="muted">{status && status !== "ok" ? t(`usage.status.${status}`) : "–"}</span>
      )}
      {!collapsed && oldAge != null && <span class="muted usage-age">{t("usage.age", { age: ageText(oldAge) })}</span>}
      {stale && <span class="stale-mark">{t("usage.staleShort")}</span>}
    </span>
  );
}

function resetLine(reset, resetsAtMs, now, prefs) {
  const when = resetWhen(resetsAtMs, now, prefs?.resetTimeFormat);
  return when?.kind === "at" ? t("usage.resetsAt", { when: reset }) : t("usage.resetsIn", { when: reset });
}

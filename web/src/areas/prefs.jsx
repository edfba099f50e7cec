// Preferences: every section of the preferences document as a form (the notch
// section is saved through its own command, the active agent profiles are set
// in the agents area), the language and updates.
import { useEffect, useRef, useState } from "preact/hooks";
import { api, listen, EVENTS, errorText } from "../api.js";
import { t, setLocale, LOCALES } from "../i18n.js";
import { setAt, linesToList, notchProfileRows, withProfilePref, moveProfile } from "../logic.js";
import { CoreError, Section, useLocale } from "../ui.jsx";

// Fields whose values are one of a few words.
const CHOICES = {
  appearance: ["system", "light", "dark"],
  "window.backdrop": ["auto", "solid"],
  "notch.visibility": ["open", "collapsed", "hidden"],
  "notch.resetTimeFormat": ["automatic", "remaining"],
};
// Optional texts: an empty field is "not set".
const OPTIONAL = new Set(["terminal.shell", "terminal.lang", "devBrowser.chromiumPath"]);
// Sections the page shows but another command writes.
const OWN_WRITER = { notch: "notch", agents: "agents" };

export function Preferences() {
  const lang = useLocale();
  const [doc, setDoc] = useState(null);
  const [saved, setSaved] = useState(null);
  const [error, setError] = useState(null);
  // The last save's outcome, shown beside its section's button: {section, ok, error}.
  const [notice, setNotice] = useState(null);
  const [paths, setPaths] = useState(null);
  const [allProfiles, setAllProfiles] = useState([]);
  const savedRef = useRef(null);
  savedRef.current = saved;

  useEffect(() => {
    const loadProfiles = () => api.notch_state().then((st) => setAllProfiles(st?.allProfiles || []), () => {});
    loadProfiles();
    // The notch strip and other writers change the notch section: follow them
    // unless the form holds unsaved notch changes, whose visibility still follows.
    const off = listen(EVENTS.notchPrefs, ({ payload }) => {
      if (!payload) return;
      setDoc((d) => {
        if (!d) return d;
        const clean = JSON.stringify(d.notch) === JSON.stringify(savedRef.current?.notch);
        return { ...d, notch: clean ? payload : { ...d.notch, visibility: payload.visibility } };
      });
      setSaved((old) => old && { ...old, notch: payload });
      loadProfiles();
    });
    return () => off.then((f) => f());
  }, []);

  useEffect(() => {
    api.get_preferences().then(
      (d) => {
        setDoc(d);
        setSaved(d);
      },
      setError,
    );
    api.app_paths().then(setPaths, () => {});
  }, []);

  const save = async (section, shownIn) => {
    setError(null);
    setNotice(null);
    try {
      if (section === "notch") {
        const next = await api.notch_set_prefs({ next: doc.notch });
        const d = { ...saved, notch: next };
        setSaved(d);
        setDoc({ ...doc, notch: next });
      } else {
        const d = await api.set_preferences({ next: doc });
        setSaved(d);
        setDoc({ ...d, notch: doc.notch });
      }
      setNotice({ section: shownIn, ok: true });
    } catch (e) {
      setNotice({ section: shownIn, ok: false, error: e });
    }
  };

  const chooseLanguage = async (next) => {
    setError(null);
    try {
      setLocale(await api.app_set_locale({ locale: next }));
    } catch (e) {
      setError(e);
    }
  };

  return (
    <div class="scroll-area prefs">
      <Section title={t("prefs.language")} id="prefs-language">
        <select id="language" value={lang} onChange={(e) => chooseLanguage(e.currentTarget.value)}>
          {LOCALES.map((l) => (
            <option value={l}>{t(`lang.${l}`)}</option>
          ))}
        </select>
      </Section>
      <CoreError error={error} />
      {doc &&
        Object.keys(doc).map((section) => (
          <Section
            title={t(`prefs.section.${section}`)}
            id={`prefs-${section}`}
            actions={
              section !== "agents" && (
                <>
                  <SaveNotice notice={notice?.section === section ? notice : null} section={section} changed={JSON.stringify(doc[section]) !== JSON.stringify(saved?.[section])} />
                  <button class="primary" onClick={() => save(OWN_WRITER[section] || "doc", section)}>
                    {t("projects.save")}
                  </button>
                </>
              )
            }
          >
            {section === "agents" ? (
              <ActiveProfiles agents={doc.agents} />
            ) : (
              <Field
                path={[section]}
                value={doc[section]}
                onChange={(p, v) => setDoc((d) => setAt(d, p, v))}
                notch={{ allProfiles, prefs: doc.notch, set: (next) => setDoc((d) => ({ ...d, notch: next })) }}
              />
            )}
          </Section>
        ))}
      <Section title={t("prefs.updates")} id="prefs-updates">
        <p class="muted">{t("prefs.updatesHelp")}</p>
        <button onClick={() => document.querySelector("#update")?.click()}>{t("prefs.checkUpdates")}</button>
      </Section>
      {paths && (
        <Section title={t("prefs.files")}>
          <ul class="list small">
            {Object.entries(paths).map(([k, v]) => (
              <li>
                {k}: <code>{v}</code>
              </li>
            ))}
          </ul>
        </Section>
      )}
    </div>
  );
}

// Whether the section's last save went through, or why not; unsaved edits
// are said too, so a save is never met with silence.
function SaveNotice({ notice, section, changed }) {
  if (notice && !notice.ok)
    return (
      <span class="save-notice failed" role="alert" id={`prefs-notice-${section}`} data-state="failed">
        {t("prefs.saveFailed", { reason: errorText(notice.error) })}
      </span>
    );
  if (changed)
    return (
      <span class="save-notice muted" id={`prefs-notice-${section}`} data-state="changed">
        {t("projects.unsaved")}
      </span>
    );
  if (notice?.ok)
    return (
      <span class="save-notice ok" role="status" id={`prefs-notice-${section}`} data-state="saved">
        {t("prefs.saved")}
      </span>
    );
  return null;
}

// The agent profile in use for each agent, read-only here: it is chosen in
// the agents area.
function ActiveProfiles({ agents }) {
  const active = agents?.activeProfile || {};
  return (
    <fieldset class="fields" id="active-profiles">
      <div class="muted small">{t("prefs.agentsHere")}</div>
      {Object.keys(active).map((agent) => (
        <label class="field">
          <span>{t(`prefs.agent.${agent}`) === `prefs.agent.${agent}` ? agent : t(`prefs.agent.${agent}`)}</span>
          <input readOnly data-agent={agent} value={active[agent] || t("prefs.agentDefault")} />
        </label>
      ))}
    </fieldset>
  );
}

function Field({ path, value, onChange, notch }) {
  const key = path.join(".");
  // The notch's profiles and their order are one list of the known profiles.
  if (key === "notch.profiles") return <NotchProfiles {...notch} />;
  if (key === "notch.order") return null;
  const label = t(`prefs.field.${key}`);
  const shownLabel = label === `prefs.field.${key}` ? path[path.length - 1] : label;
  if (CHOICES[key])
    return (
      <label class="field">
        <span>{shownLabel}</span>
        <select value={value} onChange={(e) => onChange(path, e.currentTarget.value)}>
          {CHOICES[key].map((c) => (
            <option value={c}>{t(`prefs.choice.${c}`)}</option>
          ))}
        </select>
      </label>
    );
  if (typeof value === "boolean")
    return (
      <label class="field check">
        <input type="checkbox" checked={value} onChange={(e) => onChange(path, e.currentTarget.checked)} />
        <span>{shownLabel}</span>
      </label>
    );
  if (typeof value === "number")
    return (
      <label class="field">
        <span>{shownLabel}</span>
        <input type="number" step="any" value={value} onInput={(e) => onChange(path, Number(e.currentTarget.value))} />
      </label>
    );
  if (typeof value === "string" || value == null)
    return (
      <label class="field">
        <span>{shownLabel}</span>
        <input
          value={value ?? ""}
          spellcheck={false}
          onInput={(e) => {
            const v = e.currentTarget.value;
            onChange(path, OPTIONAL.has(key) && v === "" ? null : v);
          }}
        />
      </label>
    );
  if (Array.isArray(value))
    return (
      <label class="field">
        <span>{shownLabel}</span>
        <textarea rows={Math.max(2, value.length + 1)} spellcheck={false} value={value.join("\n")} onInput={(e) => onChange(path, linesToList(e.currentTarget.value))} />
      </label>
    );
  return (
    <fieldset class="fields">
      {path.length > 1 && <legend>{shownLabel}</legend>}
      {Object.keys(value).map((k) => (
        <Field path={[...path, k]} value={value[k]} onChange={onChange} notch={notch} />
      ))}
    </fieldset>
  );
}

// Every agent profile the notch knows, in the notch's order: shown or not, an
// alias, alerts muted, moved up or down.
function NotchProfiles({ allProfiles, prefs, set }) {
  const rows = notchProfileRows(allProfiles, prefs);
  return (
    <fieldset class="fields notch-profiles" id="notch-profiles">
      <legend>{t("notch.prefsProfiles")}</legend>
      {rows.length === 0 && <div class="muted">{t("notch.prefsNone")}</div>}
      {rows.map((r, i) => (
        <div class="row notch-profile" data-profile={r.id}>
          <label class="check">
            <input type="checkbox" class="profile-enabled" checked={r.pref.enabled} onChange={(e) => set(withProfilePref(prefs, rows, r.id, { enabled: e.currentTarget.checked }))} />
            <span>
              {r.label} <span class="muted small">({r.id}{r.duplicate ? `, ${t("notch.prefsDuplicate")}` : ""})</span>
            </span>
          </label>
          <input
            class="profile-alias"
            placeholder={t("notch.prefsAlias")}
            value={r.pref.alias ?? ""}
            spellcheck={false}
            onInput={(e) => set(withProfilePref(prefs, rows, r.id, { alias: e.currentTarget.value }))}
          />
          <label class="check">
            <input type="checkbox" class="profile-muted" checked={r.pref.muted} onChange={(e) => set(withProfilePref(prefs, rows, r.id, { muted: e.currentTarget.checked }))} />
            <span>{t("notch.prefsMuted")}</span>
          </label>
          <button class="profile-up" title={t("notch.prefsUp")} disabled={i === 0} onClick={() => set(moveProfile(prefs, rows, i, -1))}>
            ↑
          </button>
          <button class="profile-down" title={t("notch.prefsDown")} disabled={i === rows.length - 1} onClick={() => set(moveProfile(prefs, rows, i, 1))}>
            ↓
          </button>
        </div>
      ))}
    </fieldset>
  );
}

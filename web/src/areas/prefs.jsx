// Preferences: every section of the preferences document as a form (the notch
// section is saved through its own command, the active agent profiles are set
// in the agents area), the language and updates.
import { useEffect, useState } from "preact/hooks";
import { api } from "../api.js";
import { t, setLocale, LOCALES } from "../i18n.js";
import { setAt, linesToList } from "../logic.js";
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
  const [done, setDone] = useState(null);
  const [paths, setPaths] = useState(null);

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

  const save = async (section) => {
    setError(null);
    setDone(null);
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
      setDone(section);
    } catch (e) {
      setError(e);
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
                  {done === section && <span class="muted">{t("projects.saved")}</span>}
                  <button class="primary" onClick={() => save(OWN_WRITER[section] || "doc")}>
                    {t("projects.save")}
                  </button>
                </>
              )
            }
          >
            {section === "agents" ? (
              <div class="muted">
                {t("prefs.agentsHere")}: {JSON.stringify(doc.agents?.activeProfile ?? {})}
              </div>
            ) : (
              <Field path={[section]} value={doc[section]} onChange={(p, v) => setDoc(setAt(doc, p, v))} />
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

function Field({ path, value, onChange }) {
  const key = path.join(".");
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
        <Field path={[...path, k]} value={value[k]} onChange={onChange} />
      ))}
    </fieldset>
  );
}

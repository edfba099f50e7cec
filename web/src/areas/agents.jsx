// Agents and usage: the Claude Code and Codex profiles (create, select, login
// needed), the usage windows per profile, and the status-line hook installer.
import { useEffect, useState } from "preact/hooks";
import { api, listen, EVENTS } from "../api.js";
import { t, tn } from "../i18n.js";
import { CoreError, Section, useCall, useLocale } from "../ui.jsx";
import { ageText } from "./notch.jsx";

export function Agents() {
  useLocale();
  const profiles = useCall(() => api.agent_profiles());
  const usage = useCall(() => api.ai_usage());
  useEffect(() => {
    const off = listen(EVENTS.agentsProfiles, () => profiles.reload());
    return () => off.then((f) => f());
  }, []);
  return (
    <div class="scroll-area">
      <Section
        title={t("agents.profiles")}
        id="agent-profiles"
        actions={<button onClick={profiles.reload}>{t("common.refresh")}</button>}
      >
        <CoreError error={profiles.error} />
        {profiles.value && <ProfileTable list={profiles.value} onChanged={profiles.reload} />}
        <CreateProfile onCreated={profiles.reload} />
      </Section>
      <Section title={t("agents.usage")} id="agent-usage" actions={<button onClick={usage.reload}>{t("common.refresh")}</button>}>
        <CoreError error={usage.error} />
        {usage.value && <UsageReports reports={usage.value} />}
      </Section>
      <HookInstaller />
    </div>
  );
}

function ProfileTable({ list, onChanged }) {
  const [error, setError] = useState(null);
  if (list.length === 0) return <div class="muted">{t("agents.none")}</div>;
  const select = async (p) => {
    setError(null);
    try {
      await api.agent_profile_select({ agent: p.agent, id: p.id });
      onChanged();
    } catch (e) {
      setError(e);
    }
  };
  return (
    <>
      <CoreError error={error} />
      <table class="grid">
        <thead>
          <tr>
            <th>{t("agents.agent")}</th>
            <th>{t("agents.profile")}</th>
            <th>{t("agents.plan")}</th>
            <th>{t("agents.usage")}</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {list.map((p) => (
            <tr data-profile={p.id}>
              <td>{p.agent}</td>
              <td>
                {p.label}
                {p.isDefault && <span class="muted"> ({t("agents.default")})</span>}
                {p.needsLogin && <span class="badge warn">{t("agents.needsLogin")}</span>}
              </td>
              <td>{p.plan ?? "–"}</td>
              <td>
                {p.windows.map((w) => (
                  <span class="chip" title={w.resetsAtMs ? t("usage.resetsIn", { when: ageText(w.resetsAtMs - Date.now()) }) : ""}>
                    {w.label}: {percentText(w.usedPercent)}
                  </span>
                ))}
              </td>
              <td>
                {p.active ? (
                  <span class="badge ok">{t("agents.active")}</span>
                ) : (
                  <button onClick={() => select(p)}>{t("agents.select")}</button>
                )}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    </>
  );
}

function CreateProfile({ onCreated }) {
  const [agent, setAgent] = useState("claude");
  const [name, setName] = useState("");
  const [error, setError] = useState(null);
  const [created, setCreated] = useState(null);
  const submit = async (e) => {
    e.preventDefault();
    setError(null);
    setCreated(null);
    try {
      setCreated(await api.agent_profile_create({ agent, name }));
      setName("");
      onCreated();
    } catch (err) {
      setError(err);
    }
  };
  return (
    <form class="row" onSubmit={submit}>
      <select value={agent} onChange={(e) => setAgent(e.currentTarget.value)}>
        <option value="claude">Claude Code</option>
        <option value="codex">Codex</option>
      </select>
      <input value={name} onInput={(e) => setName(e.currentTarget.value)} placeholder={t("agents.newName")} spellcheck={false} />
      <button type="submit" disabled={!name}>
        {t("agents.create")}
      </button>
      {created && <span class="muted">{t("agents.created", { id: created })}</span>}
      <CoreError error={error} />
    </form>
  );
}

// A report's percentage; the core writes null for one it could not express.
function percentText(value) {
  return typeof value === "number" && Number.isFinite(value) ? `${Math.round(value)}%` : "–";
}

function UsageReports({ reports }) {
  if (!reports.length) return <div class="muted">{t("agents.noUsage")}</div>;
  const now = Date.now();
  return (
    <ul class="list usage-reports">
      {reports.map((r) => (
        <li data-profile={r.profile}>
          <strong>{r.profileName || r.profile}</strong> <span class="muted">{r.agent}</span>
          {r.plan && <span class="chip">{r.plan}</span>}
          {(r.windows || []).map((w) => (
            <span class="chip">
              {w.label}: {percentText(w.usedPercent)}{w.resetsAtMs ? ` · ↻ ${ageText(w.resetsAtMs - now)}` : ""}
            </span>
          ))}
          <span class="muted small">
            {[r.source && t("usage.source", { source: r.source }), r.updatedAtMs && t("usage.age", { age: ageText(now - r.updatedAtMs) })]
              .filter(Boolean)
              .join(" · ")}
          </span>
          {r.stale && <span class="stale-mark"> {t("usage.stale")}</span>}
          {(r.sessions || []).length > 0 && (
            <div class="muted small">
              {r.sessions
                .map((s) => [s.model, s.contextUsedPercent != null && `${Math.round(s.contextUsedPercent)}% ctx`, s.cwd].filter(Boolean).join(" · "))
                .join(" | ")}
            </div>
          )}
        </li>
      ))}
    </ul>
  );
}

function HookInstaller() {
  const [result, setResult] = useState(null);
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  const run = async () => {
    setBusy(true);
    setError(null);
    try {
      setResult(await api.ai_install_claude_hook());
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  const kept = new Set(result?.kept || []);
  return (
    <Section title={t("agents.hook")} id="hook-installer">
      <p class="muted">{t("agents.hookHelp")}</p>
      <button onClick={run} disabled={busy} id="install-hook">
        {t("agents.hookInstall")}
      </button>
      <CoreError error={error} />
      {result && (
        <div id="hook-result">
          <div>
            {t("agents.hookScript")}: <code>{result.hookPath}</code>
          </div>
          <div class="muted">{tn("agents.hookCount", result.installed ?? 0)}</div>
          <ul class="list">
            {(result.profiles || []).map((p) => (
              <li>
                {p} <span class="badge">{kept.has(p) ? t("agents.hookKept") : t("agents.hookInstalled")}</span>
              </li>
            ))}
          </ul>
        </div>
      )}
    </Section>
  );
}

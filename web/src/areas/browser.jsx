// The development browser: Chromium sessions with their DevTools endpoint,
// start, stop and stop-with-purge, and the download progress of Chromium.
import { useEffect, useState } from "preact/hooks";
import { api, listen, EVENTS } from "../api.js";
import { t } from "../i18n.js";
import { CoreError, Section, useCall, useLocale, useSignal } from "../ui.jsx";
import { currentProject } from "../shared.js";

export function DevBrowser() {
  useLocale();
  const sessions = useCall(() => api.browser_list());
  const project = useSignal(currentProject);
  const [install, setInstall] = useState(null);
  const [exits, setExits] = useState([]);
  const [error, setError] = useState(null);
  const [form, setForm] = useState({ sessionId: "dev", cwd: "", startUrl: "", width: "", height: "" });
  useEffect(() => {
    const offs = [
      listen(EVENTS.browserInstall, ({ payload }) => setInstall(payload)),
      listen(EVENTS.browserExit, ({ payload }) => {
        setExits((x) => [payload, ...x].slice(0, 5));
        sessions.reload();
      }),
    ];
    return () => offs.forEach((o) => o.then((f) => f()));
  }, []);
  const start = async (e) => {
    e.preventDefault();
    setError(null);
    const args = { sessionId: form.sessionId, cwd: form.cwd || project || "", origin: location.origin };
    if (form.startUrl) args.startUrl = form.startUrl;
    if (form.width) args.width = Number(form.width);
    if (form.height) args.height = Number(form.height);
    try {
      await api.browser_start(args);
      sessions.reload();
    } catch (err) {
      setError(err);
    }
  };
  const stop = async (sessionId, purge) => {
    setError(null);
    try {
      await api.browser_stop({ sessionId, purge });
      sessions.reload();
    } catch (err) {
      setError(err);
    }
  };
  const field = (k) => ({ value: form[k], onInput: (e) => setForm({ ...form, [k]: e.currentTarget.value }) });
  return (
    <div class="scroll-area">
      <Section title={t("browser.title")} actions={<button onClick={sessions.reload}>{t("common.refresh")}</button>}>
        <form class="row wrap" onSubmit={start}>
          <label>
            {t("browser.session")} <input {...field("sessionId")} size="10" />
          </label>
          <label>
            {t("browser.cwd")} <input {...field("cwd")} placeholder={project || ""} />
          </label>
          <label>
            {t("browser.url")} <input {...field("startUrl")} placeholder="http://127.0.0.1:3000" />
          </label>
          <label>
            {t("browser.size")} <input {...field("width")} size="5" /> × <input {...field("height")} size="5" />
          </label>
          <button type="submit" class="primary" disabled={!form.sessionId}>
            {t("browser.start")}
          </button>
        </form>
        {install && (
          <div class={`install ${install.running ? "running" : ""}`} id="browser-install">
            {install.message}
          </div>
        )}
        <CoreError error={error || sessions.error} />
        {sessions.value && (
          <table class="grid">
            <thead>
              <tr>
                <th>{t("browser.session")}</th>
                <th>{t("browser.endpoint")}</th>
                <th>PID</th>
                <th />
              </tr>
            </thead>
            <tbody>
              {sessions.value.map((s) => (
                <tr>
                  <td>{s.sessionId}</td>
                  <td>
                    <code>{s.wsUrl}</code>
                    <div class="muted small">{s.profileDir}</div>
                  </td>
                  <td>{s.pid}</td>
                  <td>
                    <button onClick={() => stop(s.sessionId, false)}>{t("browser.stop")}</button>
                    <button onClick={() => stop(s.sessionId, true)}>{t("browser.purge")}</button>
                  </td>
                </tr>
              ))}
              {sessions.value.length === 0 && (
                <tr>
                  <td colSpan="4" class="muted">
                    {t("browser.none")}
                  </td>
                </tr>
              )}
            </tbody>
          </table>
        )}
        {exits.map((x) => (
          <div class="muted small">
            {t("browser.exited", { session: x.sessionId, code: x.code ?? "" })} {x.stderrTail ? <pre>{x.stderrTail}</pre> : null}
          </div>
        ))}
      </Section>
    </div>
  );
}

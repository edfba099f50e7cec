// Remote access: the tunnel's state, start and stop, the pairing code and
// address with a QR code, the paired devices (rename, revoke), the doctor.
import { useEffect, useState } from "preact/hooks";
import { api, listen, EVENTS, TUNNEL_METHODS } from "../api.js";
import { t } from "../i18n.js";
import { CoreError, Section, useLocale } from "../ui.jsx";

const call = (method, args = {}) => api.tunnel_call({ command: method, args });

// The pairing payload's code and address under the names the sidecar uses.
function pairingOf(data) {
  if (!data || typeof data !== "object") return null;
  const code = data.code ?? data.pairingCode ?? null;
  const address = data.url ?? data.address ?? null;
  return code || address ? { code, address } : null;
}

export function Remote() {
  useLocale();
  const [state, setState] = useState(null);
  const [status, setStatus] = useState(null);
  const [pairing, setPairing] = useState(null);
  const [devices, setDevices] = useState(null);
  const [doctor, setDoctor] = useState(null);
  const [error, setError] = useState(null);
  const [doctorError, setDoctorError] = useState(null);
  const [busy, setBusy] = useState(false);

  const run = async (fn) => {
    setBusy(true);
    setError(null);
    try {
      return await fn();
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  const loadDevices = () => call(TUNNEL_METHODS.devices).then((r) => setDevices(r?.devices || []), setError);

  useEffect(() => {
    const offs = [
      listen(EVENTS.tunnelState, ({ payload }) => setState(payload?.data ?? payload)),
      listen(EVENTS.tunnelPair, ({ payload }) => {
        const p = pairingOf(payload?.data);
        if (p) setPairing(p);
        if (payload?.event === "pair.completed") loadDevices();
      }),
      listen(EVENTS.tunnelDevices, () => loadDevices()),
    ];
    call(TUNNEL_METHODS.status).then(setStatus, setError);
    return () => offs.forEach((o) => o.then((f) => f()));
  }, []);

  return (
    <div class="scroll-area">
      <Section title={t("remote.title")}>
        <div class="row">
          <span id="tunnel-state" class="badge">
            {state?.state ? t(`remote.state.${state.state}`) : t("remote.state.unknown")}
          </span>
          <button class="primary" disabled={busy} onClick={() => run(async () => setStatus(await call(TUNNEL_METHODS.start)))}>
            {t("remote.start")}
          </button>
          <button disabled={busy} onClick={() => run(async () => setStatus(await call(TUNNEL_METHODS.stop)))}>
            {t("remote.stop")}
          </button>
          <button disabled={busy} onClick={() => run(async () => setStatus(await call(TUNNEL_METHODS.refresh)))}>
            {t("common.refresh")}
          </button>
        </div>
        <CoreError error={error} />
        {status?.desktop && (
          <div class="muted">
            {t("remote.desktop")}: {status.desktop.name} <code>{status.desktop.id}</code>
          </div>
        )}
      </Section>
      <Section title={t("remote.pairing")}>
        <button disabled={busy} onClick={() => run(async () => setPairing(pairingOf(await call(TUNNEL_METHODS.pair))))}>
          {t("remote.pair")}
        </button>
        {pairing && <Pairing pairing={pairing} />}
      </Section>
      <Section title={t("remote.devices")} actions={<button onClick={loadDevices}>{t("common.refresh")}</button>}>
        {devices && <Devices devices={devices} reload={loadDevices} onError={setError} />}
      </Section>
      <Section title={t("remote.doctor")} id="tunnel-doctor">
        <button
          id="run-doctor"
          disabled={busy}
          onClick={async () => {
            setDoctorError(null);
            setDoctor(null);
            try {
              setDoctor(await api.tunnel_doctor());
            } catch (e) {
              setDoctorError(e);
            }
          }}
        >
          {t("remote.runDoctor")}
        </button>
        <CoreError error={doctorError} />
        {doctor && <pre class="report">{JSON.stringify(doctor, null, 2)}</pre>}
      </Section>
    </div>
  );
}

function Pairing({ pairing }) {
  const [qr, setQr] = useState(null);
  useEffect(() => {
    const text = pairing.address || pairing.code;
    if (!text) return;
    import("qrcode").then((QR) =>
      QR.toString(text, { type: "svg", margin: 1, errorCorrectionLevel: "M" }).then(
        (svg) => setQr(`data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`),
        () => setQr(null),
      ),
    );
  }, [pairing.address, pairing.code]);
  return (
    <div class="pairing">
      {qr && <img class="qr" src={qr} alt={t("remote.qr")} width="180" height="180" />}
      <div>
        {pairing.code && (
          <div class="pair-code" id="pair-code">
            {pairing.code}
          </div>
        )}
        {pairing.address && <code>{pairing.address}</code>}
      </div>
    </div>
  );
}

function Devices({ devices, reload, onError }) {
  const [editing, setEditing] = useState(null);
  const [name, setName] = useState("");
  if (!devices.length) return <div class="muted">{t("remote.noDevices")}</div>;
  const rename = async (e) => {
    e.preventDefault();
    try {
      await call(TUNNEL_METHODS.rename, { deviceId: editing, name });
      setEditing(null);
      reload();
    } catch (err) {
      onError(err);
    }
  };
  const revoke = async (d) => {
    if (!(await window.confirm(t("remote.revokeConfirm", { name: d.name })))) return;
    try {
      await call(TUNNEL_METHODS.revoke, { deviceId: d.id });
      reload();
    } catch (err) {
      onError(err);
    }
  };
  return (
    <ul class="list">
      {devices.map((d) => (
        <li class={d.revoked ? "strike" : ""}>
          {editing === d.id ? (
            <form class="row" onSubmit={rename}>
              <input value={name} onInput={(e) => setName(e.currentTarget.value)} />
              <button type="submit">{t("common.ok")}</button>
              <button type="button" onClick={() => setEditing(null)}>
                {t("common.cancel")}
              </button>
            </form>
          ) : (
            <>
              <strong>{d.name}</strong> <span class="muted small">{d.id}</span>{" "}
              {!d.revoked && (
                <>
                  <button
                    onClick={() => {
                      setEditing(d.id);
                      setName(d.name);
                    }}
                  >
                    {t("projects.rename")}
                  </button>
                  <button onClick={() => revoke(d)}>{t("remote.revoke")}</button>
                </>
              )}
            </>
          )}
        </li>
      ))}
    </ul>
  );
}

// Remote access: the tunnel's state, start and stop with the ways in (local
// network, tor, the user's tailnet when a Tailscale client is there), the pairing code with each address and its QR code, the
// paired devices (rename, revoke), the doctor's report. Everything goes
// through the sidecar's methods (tunnel_call) and its events.
import { useEffect, useRef, useState } from "preact/hooks";
import { api, listen, EVENTS, TUNNEL_METHODS } from "../api.js";
import { t } from "../i18n.js";
import { CoreError, Section, useLocale } from "../ui.jsx";
import { ageText } from "./notch.jsx";
import { tunnelEvent, devicesAfterEvent, sidecarNote, pairRequestsAfterEvent, tailnetHint, hasTailnetClient } from "../logic.js";

const call = (method, args = {}) => api.tunnel_call({ command: method, args });

// Whether remote access was on, and with which ways, kept from one run of the
// program to the next: on at quit, on again at the next start.
const REMOTE_ON = "velmor.remote.on";
export function remoteWasOn() {
  try {
    const kept = JSON.parse(localStorage.getItem(REMOTE_ON) || "null");
    return kept && typeof kept === "object" ? { lan: kept.lan === true, tor: kept.tor === true, tailnet: kept.tailnet === true } : null;
  } catch {
    return null;
  }
}
function keepRemoteOn(ways) {
  try {
    if (ways) localStorage.setItem(REMOTE_ON, JSON.stringify(ways));
    else localStorage.removeItem(REMOTE_ON);
  } catch {
    // storage refused: the next start simply leaves remote access off
  }
}

// Starts the ways in with this computer's network preferences: the name
// phones see and whether each pairing waits for approval here.
export async function startRemote(ways) {
  const prefs = await api.get_preferences().catch(() => null);
  const network = prefs?.network || {};
  const args = { lan: ways.lan === true, tor: ways.tor === true, tailnet: ways.tailnet === true };
  if (typeof network.desktopName === "string" && network.desktopName) args.desktopName = network.desktopName;
  args.requireApproval = network.requireApproval === true;
  const st = await call(TUNNEL_METHODS.start, args);
  keepRemoteOn({ lan: args.lan, tor: args.tor, tailnet: args.tailnet });
  return st;
}

export async function stopRemote() {
  const st = await call(TUNNEL_METHODS.stop);
  keepRemoteOn(null);
  return st;
}

// At program start: remote access that was on at quit comes back with the
// same ways (and, the sidecar remembering them, the same ports).
export function resumeRemote() {
  const ways = remoteWasOn();
  if (ways) return startRemote(ways).catch((e) => console.warn("remote access", e));
  return Promise.resolve();
}

export function Remote() {
  useLocale();
  const [supervisor, setSupervisor] = useState(null); // the supervisor's state word
  const [net, setNet] = useState(null); // the sidecar's status
  const [lan, setLan] = useState(false);
  const [tor, setTor] = useState(false);
  const [tailnet, setTailnet] = useState(false);
  const [pairing, setPairing] = useState(null);
  const [paired, setPaired] = useState(null);
  const [devices, setDevices] = useState(null);
  const [online, setOnline] = useState(new Set());
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  const [requests, setRequests] = useState([]);
  const [pairNote, setPairNote] = useState(null);
  const lastWord = useRef(null);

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
  const loadDevices = () => call(TUNNEL_METHODS.devices).then((r) => setDevices(Array.isArray(r?.devices) ? r.devices : []), setError);
  // A status answer also says which ways in are on.
  const takeStatus = (st) => {
    if (!st || typeof st !== "object") return;
    setNet(st);
    if (Array.isArray(st.pairRequests))
      setRequests(st.pairRequests.filter((r) => r && typeof r.requestId === "string").map((r) => ({ requestId: r.requestId, name: String(r.name ?? ""), address: String(r.address ?? "") })));
    const kinds = (st.listen || []).map((w) => w.kind);
    if (st.state === "running") {
      setLan(kinds.includes("lan"));
      setTor(kinds.includes("tor"));
      setTailnet(kinds.includes("tailnet"));
    }
  };

  useEffect(() => {
    const offs = [
      listen(EVENTS.tunnelState, ({ payload }) => {
        const e = tunnelEvent(payload);
        if (e.supervisor) {
          // A sidecar started again has its own view of the ways in: ask it.
          if (e.supervisor === "running" && lastWord.current && lastWord.current !== "running")
            call(TUNNEL_METHODS.status).then(takeStatus, setError);
          lastWord.current = e.supervisor;
          setSupervisor(e.supervisor);
        }
        if (e.net) setNet((old) => ({ ...(old || {}), ...e.net }));
      }),
      listen(EVENTS.tunnelPair, ({ payload }) => {
        setRequests((list) => {
          const next = pairRequestsAfterEvent(list, payload);
          if (next.note) setPairNote(next.note);
          if (next.codeGone) setPairing(null);
          return next.requests;
        });
        if (payload?.event !== "pair.completed") return;
        setPairing(null);
        setPairNote(null);
        setPaired(payload?.data?.device?.name ?? null);
        loadDevices();
      }),
      listen(EVENTS.tunnelDevices, ({ payload }) => {
        const next = devicesAfterEvent(payload);
        if (next.online) setOnline((s) => next.online(s));
        if (next.reload) loadDevices();
      }),
    ];
    run(async () => {
      takeStatus(await call(TUNNEL_METHODS.status));
      await loadDevices();
    });
    return () => offs.forEach((o) => o.then((f) => f()));
  }, []);

  const running = net?.state === "running";
  const word = supervisor || null;
  const withTailnet = hasTailnetClient(net);
  return (
    <div class="scroll-area" id="remote">
      <Section
        title={t("remote.title")}
        id="tunnel"
        actions={
          <button disabled={busy} onClick={() => run(async () => takeStatus(await call(TUNNEL_METHODS.refresh)))}>
            {t("common.refresh")}
          </button>
        }
      >
        <div class="row">
          <span id="tunnel-state" class={`badge${running ? " ok" : ""}`} data-state={net?.state || ""}>
            {net?.state ? t(`remote.net.${net.state}`) : t("remote.state.unknown")}
          </span>
          {word && (
            <span class="muted small" id="sidecar-state" data-state={word}>
              {t("remote.sidecar")}: {t(`remote.state.${word}`)}
            </span>
          )}
          {net?.desktop && (
            <span class="muted">
              {t("remote.desktop")}: <strong>{net.desktop.name}</strong> <code class="small">{net.desktop.id}</code>
            </span>
          )}
        </div>
        <div class="row">
          <label class="check">
            <input type="checkbox" id="way-lan" checked={lan} disabled={busy || running} onChange={(e) => setLan(e.currentTarget.checked)} />
            <span>{t("remote.lan")}</span>
          </label>
          <label class="check">
            <input type="checkbox" id="way-tor" checked={tor} disabled={busy || running} onChange={(e) => setTor(e.currentTarget.checked)} />
            <span>{t("remote.tor")}</span>
          </label>
          {withTailnet ? (
            <label class="check">
              <input type="checkbox" id="way-tailnet" checked={tailnet} disabled={busy || running} onChange={(e) => setTailnet(e.currentTarget.checked)} />
              <span>{t("remote.tailnet", { version: net.tailscale })}</span>
              <TailnetSeen seen={net.tailnet} />
            </label>
          ) : (
            net && (
              <span class="muted small" id="tailnet-none">
                {t("remote.tailnet.none")}
              </span>
            )
          )}
          {running ? (
            <button id="tunnel-stop" disabled={busy} onClick={() => run(async () => (takeStatus(await stopRemote()), setPairing(null), setRequests([])))}>
              {t("remote.stop")}
            </button>
          ) : (
            <button id="tunnel-start" class="primary" disabled={busy} onClick={() => run(async () => takeStatus(await startRemote({ lan, tor, tailnet: withTailnet && tailnet })))}>
              {t("remote.start")}
            </button>
          )}
        </div>
        <CoreError error={error} />
        {tailnetHint(error) && (
          <div class="small muted" id="tailnet-hint">
            {t(tailnetHint(error))}
          </div>
        )}
        {running && <Ways ways={net.listen || []} sessions={net.sessions} />}
      </Section>
      <Section title={t("remote.pairing")} id="pairing">
        <div class="row">
          <button
            id="pair-start"
            disabled={busy || !running}
            onClick={() =>
              run(async () => {
                setPaired(null);
                setPairNote(null);
                setPairing(await call(TUNNEL_METHODS.pair));
              })
            }
          >
            {t("remote.pair")}
          </button>
          {pairing && (
            <button id="pair-cancel" disabled={busy} onClick={() => run(async () => (await call(TUNNEL_METHODS.pairCancel), setPairing(null)))}>
              {t("common.cancel")}
            </button>
          )}
          {!running && <span class="muted">{t("remote.pairNeedsStart")}</span>}
          {paired != null && <span class="badge ok" id="paired">{t("remote.paired", { name: paired })}</span>}
        </div>
        {pairNote && (
          <div class="small warn-text" id="pair-note">
            {t(pairNote.key, pairNote.args)}
          </div>
        )}
        {pairing && <Pairing pairing={pairing} />}
        {requests.length > 0 && <Requests requests={requests} onError={setError} />}
      </Section>
      <Section title={t("remote.devices")} id="devices" actions={<button onClick={loadDevices}>{t("common.refresh")}</button>}>
        {devices && <Devices devices={devices} online={online} reload={loadDevices} onError={setError} />}
      </Section>
      <Doctor />
    </div>
  );
}

// Where a phone can reach this computer, and what it needs for each way.
function Ways({ ways, sessions }) {
  return (
    <>
      <ul class="list ways">
        {ways.map((w) => (
          <li data-kind={w.kind}>
            <strong>{t(`remote.way.${w.kind}`)}</strong> {w.url ? <code>{w.url}</code> : <span class="muted">{t("remote.noAddressYet")}</span>}
            {w.fingerprint && (
              <div class="small">
                {t("remote.fingerprint")}: <code>{w.fingerprint}</code>
              </div>
            )}
            {w.kind === "tailnet" && (
              <div class="small tailnet-state" data-tls={w.tls ? "https" : "http"}>
                {t(w.tls ? "remote.tailnet.https" : "remote.tailnet.http")}
                {!w.tls && <div class="muted">{t("remote.hint.tailnet_no_https")}</div>}
              </div>
            )}
            {w.problem && <div class="small warn-text">{noteText(w.problem)}</div>}
            {w.notice && <div class="small warn-text way-notice">{noteText(w.notice)}</div>}
            {w.phoneNeeds && <div class="muted small">{noteText(w.phoneNeeds)}</div>}
          </li>
        ))}
      </ul>
      {typeof sessions === "number" && <div class="muted small">{t("remote.sessions", { n: sessions })}</div>}
    </>
  );
}

// What the tailnet client said of this computer when last asked (at the
// sidecar's start and on Refresh): its name there, or what stands in the way.
function TailnetSeen({ seen }) {
  if (!seen || typeof seen !== "object") return null;
  if (seen.problem)
    return (
      <span class="small warn-text" id="tailnet-seen" data-problem={seen.problem.code}>
        {" "}
        {seen.problem.message}
        {tailnetHint(seen.problem) && <span class="muted"> {t(tailnetHint(seen.problem))}</span>}
      </span>
    );
  if (!seen.name) return null;
  return (
    <span class="muted small" id="tailnet-seen">
      {" "}
      {seen.name} · {t(seen.https ? "remote.tailnet.https" : "remote.tailnet.http")}
    </span>
  );
}

// Phones that used the code and wait for this computer's answer.
function Requests({ requests, onError }) {
  const answer = (r, approve) =>
    call(TUNNEL_METHODS.pairAnswer, { requestId: r.requestId, approve }).catch(onError);
  return (
    <div id="pair-requests">
      <strong>{t("remote.requests")}</strong>
      <ul class="list">
        {requests.map((r) => (
          <li class="row pair-request" data-request={r.requestId} key={r.requestId}>
            <span>{t("remote.request", { name: r.name, address: r.address })}</span>
            <button class="primary pair-approve" onClick={() => answer(r, true)}>
              {t("remote.approve")}
            </button>
            <button class="pair-refuse" onClick={() => answer(r, false)}>
              {t("remote.refuse")}
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}

// The code in large type, and each address (the code rides in its "#pair="
// part) with its QR code and what the phone needs for it.
function Pairing({ pairing }) {
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, []);
  const left = typeof pairing.expiresAtMs === "number" ? pairing.expiresAtMs - now : null;
  return (
    <div class="pairing-box">
      <div class="pair-code" id="pair-code">
        {pairing.code}
      </div>
      {left != null && (
        <div class="muted small" id="pair-expiry">
          {left > 0 ? t("remote.expiresIn", { when: ageText(left) }) : t("remote.expired")}
        </div>
      )}
      <div class="pair-urls">
        {(pairing.urls || []).map((u) => (
          <PairAddress address={u} />
        ))}
      </div>
    </div>
  );
}

function PairAddress({ address }) {
  const [qr, setQr] = useState(null);
  useEffect(() => {
    let live = true;
    setQr(null);
    // The library is CommonJS: its functions are on the module's default export.
    import("qrcode")
      .then((m) => (m.default || m).toString(address.url, { type: "svg", margin: 1, errorCorrectionLevel: "M" }))
      .then(
        (svg) => live && setQr(`data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`),
        () => live && setQr(null),
      );
    return () => {
      live = false;
    };
  }, [address.url]);
  return (
    <div class="pairing" data-kind={address.kind}>
      {qr && <img class="qr" src={qr} alt={t("remote.qr")} width="180" height="180" />}
      <div>
        <strong>{t(`remote.way.${address.kind}`)}</strong>
        <div>
          <code class="pair-url">{address.url}</code>
        </div>
        {address.fingerprint && (
          <div class="small">
            {t("remote.fingerprint")}: <code>{address.fingerprint}</code>
          </div>
        )}
        {address.phoneNeeds && <div class="muted small">{noteText(address.phoneNeeds)}</div>}
      </div>
    </div>
  );
}

function Devices({ devices, online, reload, onError }) {
  const [editing, setEditing] = useState(null);
  const [name, setName] = useState("");
  const live = devices.filter((d) => !d.revoked);
  if (!live.length) return <div class="muted">{t("remote.noDevices")}</div>;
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
  const now = Date.now();
  // The device key is the bridge's credential: never shown.
  return (
    <ul class="list devices">
      {live.map((d) => (
        <li data-device={d.id}>
          {editing === d.id ? (
            <form class="row" onSubmit={rename}>
              <input class="device-name" value={name} onInput={(e) => setName(e.currentTarget.value)} />
              <button type="submit">{t("common.ok")}</button>
              <button type="button" onClick={() => setEditing(null)}>
                {t("common.cancel")}
              </button>
            </form>
          ) : (
            <div class="row">
              <span class={`dot${online.has(d.id) ? " on" : ""}`} title={online.has(d.id) ? t("remote.online") : ""} />
              <strong class="device-title">{d.name}</strong>
              <span class="muted small">
                {[
                  d.pairedAtMs && t("remote.pairedAgo", { when: ageText(now - d.pairedAtMs) }),
                  d.lastSeenMs && t("remote.seenAgo", { when: ageText(now - d.lastSeenMs) }),
                ]
                  .filter(Boolean)
                  .join(" · ")}
              </span>
              <button
                class="device-rename"
                onClick={() => {
                  setEditing(d.id);
                  setName(d.name);
                }}
              >
                {t("projects.rename")}
              </button>
              <button class="device-revoke" onClick={() => revoke(d)}>
                {t("remote.revoke")}
              </button>
            </div>
          )}
        </li>
      ))}
    </ul>
  );
}

function Doctor() {
  const [report, setReport] = useState(null);
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  const runDoctor = async () => {
    setBusy(true);
    setError(null);
    setReport(null);
    try {
      setReport(await api.tunnel_doctor());
    } catch (e) {
      setError(e);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Section title={t("remote.doctor")} id="tunnel-doctor">
      <button id="run-doctor" disabled={busy} onClick={runDoctor}>
        {t("remote.runDoctor")}
      </button>
      <CoreError error={error} />
      {report != null && (
        <div class="report">
          <Tree value={report} />
        </div>
      )}
    </Section>
  );
}

// A JSON value as nested lists of names and values.
function Tree({ value }) {
  if (Array.isArray(value)) {
    if (!value.length) return <span class="muted">–</span>;
    return (
      <ol class="tree">
        {value.map((v) => (
          <li>
            <Tree value={v} />
          </li>
        ))}
      </ol>
    );
  }
  if (value && typeof value === "object")
    return (
      <dl class="tree">
        {Object.entries(value).map(([k, v]) => (
          <>
            <dt>{k}</dt>
            <dd data-key={k}>
              <Tree value={v} />
            </dd>
          </>
        ))}
      </dl>
    );
  if (typeof value === "boolean") return <span class={value ? "yes" : "no"}>{value ? "✓" : "✗"}</span>;
  if (typeof value === "string") return <span>{noteText(value)}</span>;
  return <span>{value === null ? "–" : String(value)}</span>;
}

// A note of the sidecar in the page's language when it is one of its known
// notes; any other text as it came.
function noteText(note) {
  const n = sidecarNote(note);
  return n.code ? t(`remote.note.${n.code}`) : n.raw;
}

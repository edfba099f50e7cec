// The development browser: Chromium sessions with their DevTools endpoint,
// start, stop and stop-with-purge, the download progress of Chromium, and the
// chosen session's browser shown live in a pane that the user works in.
import { useEffect, useRef, useState } from "preact/hooks";
import { api, listen, EVENTS } from "../api.js";
import { t } from "../i18n.js";
import { CoreError, Section, useCall, useLocale, useSignal } from "../ui.jsx";
import { activeArea, currentProject } from "../shared.js";
import { DevToolsView, frameRect, keyParams, mouseParams, pagePoint, wheelParams } from "../devtools.js";

export function DevBrowser() {
  useLocale();
  const sessions = useCall(() => api.browser_list());
  const project = useSignal(currentProject);
  const [install, setInstall] = useState(null);
  const [exits, setExits] = useState([]);
  const [error, setError] = useState(null);
  const [form, setForm] = useState({ sessionId: "dev", cwd: "", startUrl: "", width: "", height: "" });
  // The session shown in the pane, kept after it ends so the pane can say so.
  const [viewing, setViewing] = useState(null);
  useEffect(() => {
    const offs = [
      listen(EVENTS.browserInstall, ({ payload }) => setInstall(payload)),
      listen(EVENTS.browserExit, ({ payload }) => {
        setExits((x) => [payload, ...x].slice(0, 5));
        setViewing((v) => (v && v.sessionId === payload.sessionId && !v.exit ? { ...v, exit: payload } : v));
        sessions.reload();
      }),
    ];
    return () => offs.forEach((o) => o.then((f) => f()));
  }, []);
  useEffect(() => {
    if (!viewing && sessions.value?.length) setViewing(sessions.value[0]);
  }, [sessions.value]);
  const start = async (e) => {
    e.preventDefault();
    setError(null);
    const args = { sessionId: form.sessionId, cwd: form.cwd || project || "", origin: location.origin };
    if (form.startUrl) args.startUrl = form.startUrl;
    if (form.width) args.width = Number(form.width);
    if (form.height) args.height = Number(form.height);
    try {
      setViewing(await api.browser_start(args));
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
                    <button class="browser-show" disabled={viewing?.wsUrl === s.wsUrl && !viewing.exit} onClick={() => setViewing(s)}>
                      {t("browser.show")}
                    </button>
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
      {viewing && <BrowserPane key={viewing.wsUrl} session={viewing} />}
    </div>
  );
}

// Follows whether the pane can be seen: its area shown and the window not in the
// background. Only then does the browser send frames.
function usePaneVisible() {
  const area = useSignal(activeArea);
  const [pageShown, setPageShown] = useState(document.visibilityState === "visible");
  useEffect(() => {
    const on = () => setPageShown(document.visibilityState === "visible");
    document.addEventListener("visibilitychange", on);
    return () => document.removeEventListener("visibilitychange", on);
  }, []);
  return area === "browser" && pageShown;
}

function paneStatus(snap, session) {
  switch (snap.state) {
    case "connecting":
      return t("browser.view.connecting");
    case "refused":
      return t("browser.view.refused", { url: session.wsUrl });
    case "closed":
      return t("browser.view.closed");
    case "exited":
      return snap.exitCode === null ? t("browser.view.exitedNoCode") : t("browser.view.exited", { code: snap.exitCode });
    default:
      return snap.targetId ? null : t("browser.view.noTab");
  }
}

// One session's browser: tabs, address bar, the live page and its console.
function BrowserPane({ session }) {
  useLocale();
  const visible = usePaneVisible();
  const canvasRef = useRef(null);
  const screenRef = useRef(null);
  const viewRef = useRef(null);
  const frameRef = useRef(null); // {img, metadata}: the last frame, drawn again on resize
  const placeRef = useRef({ rect: { x: 0, y: 0, w: 0, h: 0 }, width: 0, height: 0 });
  const [snap, setSnap] = useState(null);
  const [address, setAddress] = useState(null); // the text being typed, null when not editing
  const [badAddress, setBadAddress] = useState(false);

  const draw = () => {
    const canvas = canvasRef.current;
    const f = frameRef.current;
    if (!canvas || !f) return;
    const box = canvas.getBoundingClientRect();
    const dpr = window.devicePixelRatio || 1;
    const bw = Math.round(box.width * dpr);
    const bh = Math.round(box.height * dpr);
    if (canvas.width !== bw || canvas.height !== bh) Object.assign(canvas, { width: bw, height: bh });
    const width = f.metadata.deviceWidth || f.img.naturalWidth;
    const height = f.metadata.deviceHeight || f.img.naturalHeight;
    const rect = frameRect(width, height, box.width, box.height);
    placeRef.current = { rect, width, height };
    const ctx = canvas.getContext("2d");
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, bw, bh);
    ctx.drawImage(f.img, rect.x * dpr, rect.y * dpr, rect.w * dpr, rect.h * dpr);
  };

  useEffect(() => {
    let decoding = null;
    const view = new DevToolsView({
      wsUrl: session.wsUrl,
      open: (url) => new WebSocket(url),
      onChange: setSnap,
      onFrame: ({ data, metadata, shown, count }) => {
        if (screenRef.current) screenRef.current.dataset.frames = String(count);
        if (!shown) return;
        // Only the newest frame is decoded; one overtaken on the way is dropped.
        const img = new Image();
        decoding = img;
        img.onload = () => {
          if (decoding !== img) return;
          frameRef.current = { img, metadata };
          draw();
          if (canvasRef.current) canvasRef.current.dataset.drawn = String(Number(canvasRef.current.dataset.drawn || 0) + 1);
        };
        img.src = `data:image/jpeg;base64,${data}`;
      },
    });
    viewRef.current = view;
    setSnap(view.snapshot());
    return () => {
      decoding = null;
      view.close();
    };
  }, [session.wsUrl]);

  useEffect(() => {
    if (session.exit) viewRef.current?.exited(session.exit.code);
  }, [session.exit]);

  useEffect(() => viewRef.current?.setVisible(visible), [visible]);

  useEffect(() => {
    const canvas = canvasRef.current;
    const ro = new ResizeObserver(() => {
      const box = canvas.getBoundingClientRect();
      viewRef.current?.setPane(box.width, box.height);
      draw();
    });
    ro.observe(canvas);
    return () => ro.disconnect();
  }, []);

  const view = viewRef.current;
  // A point of the page; while a button is held (the pointer is captured) one
  // outside the pane counts at the frame's edge.
  const point = (e, clamp = false) => {
    const box = canvasRef.current.getBoundingClientRect();
    const p = placeRef.current;
    return pagePoint(e.clientX - box.left, e.clientY - box.top, p.rect, p.width, p.height, clamp);
  };
  // Moves are sent at most once a display frame.
  const move = useRef({ e: null, pending: false });
  const onMouse = (type) => (e) => {
    if (!view) return;
    if (type === "mousePressed") canvasRef.current.focus();
    if (type === "mouseMoved") {
      move.current.e = e;
      if (move.current.pending) return;
      move.current.pending = true;
      requestAnimationFrame(() => {
        move.current.pending = false;
        const last = move.current.e;
        const at = last && point(last, last.buttons !== 0);
        if (at) view.mouse(mouseParams("mouseMoved", last, at));
      });
      return;
    }
    e.preventDefault();
    const at = point(e, type === "mouseReleased");
    if (at) view.mouse(mouseParams(type, e, at));
  };
  const onWheel = (e) => {
    e.preventDefault();
    const at = point(e);
    if (view && at) view.mouse(wheelParams(e, at, placeRef.current.height));
  };
  const onKey = (e) => {
    if (!view || e.isComposing) return;
    e.preventDefault();
    view.key(keyParams(e));
  };
  const go = (e) => {
    e.preventDefault();
    if (!view) return;
    const ok = view.navigate(address ?? snap?.url ?? "");
    setBadAddress(!ok);
    if (ok) {
      setAddress(null);
      canvasRef.current.focus();
    }
  };

  const s = snap || { state: "connecting", targets: [], console: [], frames: 0 };
  const status = paneStatus(s, session);
  const live = s.state === "connected" && s.targetId;
  return (
    <Section title={session.sessionId} id="browser-view">
      <div class="browser-tabs row wrap">
        {s.targets.map((tab) => (
          <button
            class={`browser-tab${tab.targetId === s.targetId ? " active" : ""}`}
            data-target={tab.targetId}
            title={tab.url}
            onClick={() => view?.attach(tab.targetId)}
          >
            {tab.title || tab.url || "about:blank"}
          </button>
        ))}
      </div>
      <form class="row browser-bar" onSubmit={go}>
        <button type="button" id="browser-back" title={t("browser.view.back")} disabled={!live || !s.canGoBack} onClick={() => view.go(-1)}>
          ←
        </button>
        <button type="button" id="browser-forward" title={t("browser.view.forward")} disabled={!live || !s.canGoForward} onClick={() => view.go(1)}>
          →
        </button>
        <button type="button" id="browser-reload" title={t("browser.view.reload")} disabled={!live} onClick={() => view.reload()}>
          ⟳
        </button>
        <input
          id="browser-address"
          aria-label={t("browser.view.address")}
          value={address ?? s.url ?? ""}
          disabled={!live}
          onInput={(e) => {
            setAddress(e.currentTarget.value);
            setBadAddress(false);
          }}
          onBlur={() => address === (s.url ?? "") && setAddress(null)}
        />
        <button type="submit" disabled={!live}>
          {t("browser.view.go")}
        </button>
      </form>
      {badAddress && (
        <div class="core-error" role="alert">
          {t("browser.view.badAddress")}
        </div>
      )}
      <div ref={screenRef} class="browser-screen" data-state={s.state} data-casting={s.casting ? "on" : "off"}>
        <canvas
          ref={canvasRef}
          tabIndex={0}
          onPointerDown={(e) => e.currentTarget.setPointerCapture(e.pointerId)}
          onMouseDown={onMouse("mousePressed")}
          onMouseUp={onMouse("mouseReleased")}
          onMouseMove={onMouse("mouseMoved")}
          onWheel={onWheel}
          onKeyDown={onKey}
          onKeyUp={onKey}
          onContextMenu={(e) => e.preventDefault()}
        />
        {status && (
          <div class="browser-status" role="status">
            {status}
          </div>
        )}
      </div>
      {s.error && <div class="core-error">{s.error}</div>}
      <ul class="browser-console" aria-label={t("browser.console")}>
        {s.console.length === 0 && <li class="muted">{t("browser.console.empty")}</li>}
        {s.console.slice(-50).map((line) => (
          <li class={`level-${line.level}`}>{line.text}</li>
        ))}
      </ul>
    </Section>
  );
}

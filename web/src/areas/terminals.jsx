// Terminals: tabs over the core's terminals. A reload attaches to the live ones
// (the core replays their recent output); terminals the page remembers by tag
// that are gone after a restart come back from their saved record with its
// history, in the folder their shell was last in, and an agent that ran there
// is offered for resuming. With nothing to bring back, one shell opens in the
// last project.
import { useEffect, useRef, useState } from "preact/hooks";
import { api, Channel, listen, EVENTS, errorText } from "../api.js";
import { invoke } from "../invoke.js";
import { t, tn, locale } from "../i18n.js";
import { TerminalView } from "../terminal.js";
import { findLinks } from "../terminal_links.js";
import { HeldOutput } from "../held_output.js";
import { tagsToRestore, savedHasContent, orderTerminals, formatBytes, baseName } from "../logic.js";
import { CoreError, useLocale, useSignal } from "../ui.jsx";
import { activeArea, focusTag, currentProject } from "../shared.js";

const TAGS_KEY = "velmor.terminalTags";
// The project the projects area opened last.
const PROJECT_KEY = "velmor.project";
// Output in the first moments of a hidden terminal (its replay, its first
// prompt) does not mark its tab as having printed.
const QUIET_START_MS = 2000;
// About the size of the context menu, to keep it inside the pane.
const MENU_ROOM = { width: 200, height: 180 };

// The desktop's clipboards, through the host: the page alone reaches neither
// the primary selection nor, without a prompt, the clipboard's text.
const clipboard = {
  read: (kind) => invoke("plugin:clipboard|read_text", { kind }),
  write: (text, kind) => invoke("plugin:clipboard|write_text", { text, kind }),
};

function lastProject() {
  if (currentProject.get()) return currentProject.get();
  try {
    return localStorage.getItem(PROJECT_KEY) || "";
  } catch {
    return "";
  }
}
// Bytes parsed that are acknowledged at once rather than after a short wait.
const ACK_AT_ONCE = 131072;
// How long acknowledgements of what a hidden view lets go of gather: it
// parses nothing, so there is no hurry below ACK_AT_ONCE.
const HIDDEN_ACK_MS = 100;

// The size of the last terminal view, which a new shell starts at before its
// own view has measured itself.
const SIZE_KEY = "velmor.terminal.size";
function lastViewSize() {
  try {
    const [cols, rows] = (localStorage.getItem(SIZE_KEY) || "").split("x").map(Number);
    if (cols >= 2 && cols <= 1000 && rows >= 1 && rows <= 1000) return { cols, rows };
  } catch {}
  return { cols: 80, rows: 24 };
}
function keepViewSize(cols, rows) {
  try {
    localStorage.setItem(SIZE_KEY, `${cols}x${rows}`);
  } catch {}
}

function keptTags() {
  try {
    const v = JSON.parse(localStorage.getItem(TAGS_KEY) || "[]");
    return Array.isArray(v) ? v.filter((x) => typeof x === "string") : [];
  } catch {
    return [];
  }
}
function keepTags(tags) {
  try {
    localStorage.setItem(TAGS_KEY, JSON.stringify(tags));
  } catch {}
}

function newTag() {
  return globalThis.crypto?.randomUUID ? crypto.randomUUID() : `t${Date.now()}${Math.random().toString(16).slice(2)}`;
}

let nextKey = 1;

export function Terminals() {
  useLocale();
  const [tabs, setTabs] = useState([]);
  const [active, setActive] = useState(null);
  const [error, setError] = useState(null);
  const [metrics, setMetrics] = useState(new Map());
  const [profiles, setProfiles] = useState([]);
  const tabsRef = useRef(tabs);
  tabsRef.current = tabs;
  const project = useSignal(currentProject);
  const area = useSignal(activeArea);

  const update = (key, patch) => setTabs((ts) => ts.map((x) => (x.key === key ? { ...x, ...patch } : x)));

  // First: the live terminals, then the remembered ones that are gone.
  useEffect(() => {
    let stop = false;
    (async () => {
      try {
        const kept = keptTags();
        const live = orderTerminals(await api.pty_list(), kept);
        const found = live.map((info) => ({ key: nextKey++, mode: "attach", info, tag: info.tag, ended: !info.alive }));
        const restored = [];
        for (const tag of tagsToRestore(kept, live)) {
          try {
            const saved = await api.pty_saved({ tag });
            if (savedHasContent(saved)) restored.push({ key: nextKey++, mode: "restore", tag, saved });
          } catch (e) {
            setError(e);
          }
        }
        if (stop) return;
        // Terminals opened while this ran stay, after the found ones (the list
        // may already name them: they are not attached a second time, which
        // would take their output from their own view); saved records of
        // terminals that are neither live, restored nor new go. Nothing at
        // all to show: a shell in the last project.
        const first = [...found, ...restored];
        if (!first.length && !tabsRef.current.length)
          first.push({ key: nextKey++, mode: "spawn", tag: newTag(), cwd: lastProject() });
        setTabs((opened) => {
          const openedTags = new Set(opened.map((x) => x.tag));
          const all = [...first.filter((x) => !openedTags.has(x.tag)), ...opened];
          keepTags(all.map((x) => x.tag));
          api.pty_prune({ keep: all.map((x) => x.tag) }).catch(setError);
          return all;
        });
        setActive((current) => current ?? (first.length ? first[first.length - 1].key : null));
      } catch (e) {
        setError(e);
      }
    })();
    const offExit = listen(EVENTS.ptyExit, ({ payload }) => {
      setTabs((ts) => ts.map((x) => (x.info?.id === payload?.id ? { ...x, ended: true, exit: payload } : x)));
    });
    // Who sets each terminal's size: a phone that holds one shows fewer rows here.
    const offView = listen(EVENTS.ptyView, ({ payload }) => {
      if (!payload || typeof payload.id !== "number") return;
      setTabs((ts) => ts.map((x) => (x.info?.id === payload.id ? { ...x, view: payload } : x)));
    });
    const offFocus = focusTag.subscribe((req) => {
      const tag = req?.tag;
      const tab = tabsRef.current.find((x) => x.tag === tag);
      if (tab) {
        setActive(tab.key);
        activeArea.set("terminals");
      }
    });
    return () => {
      stop = true;
      offExit.then((f) => f());
      offView.then((f) => f());
      offFocus();
    };
  }, []);

  // Per-terminal metrics every few seconds while the window has focus, once a
  // minute while the user is elsewhere (each round costs the page and the core
  // several milliseconds, for figures nobody looks at), and at once when they
  // come back.
  useEffect(() => {
    let timer;
    let busy = false;
    let stopped = false;
    let last = "";
    const poll = async () => {
      clearTimeout(timer);
      if (busy || stopped) return;
      busy = true;
      try {
        const list = await api.pty_metrics();
        // Idle terminals report the same figures round after round: the list
        // is drawn again only when something in it changed.
        const text = JSON.stringify(list);
        if (text !== last) {
          last = text;
          setMetrics(new Map(list.map((m) => [m.id, m])));
        }
      } catch {}
      busy = false;
      if (!stopped) timer = setTimeout(poll, document.hasFocus() && !document.hidden ? 3000 : 60000);
    };
    window.addEventListener("focus", poll);
    poll();
    api.agent_profiles().then(setProfiles, () => setProfiles([]));
    const off = listen(EVENTS.agentsProfiles, () => api.agent_profiles().then(setProfiles, () => {}));
    return () => {
      stopped = true;
      clearTimeout(timer);
      window.removeEventListener("focus", poll);
      off.then((f) => f());
    };
  }, []);

  const open = () => {
    const tag = newTag();
    const tab = { key: nextKey++, mode: "spawn", tag, cwd: project || "" };
    setTabs((ts) => {
      const next = [...ts, tab];
      keepTags(next.map((x) => x.tag));
      return next;
    });
    setActive(tab.key);
  };

  const close = async (tab) => {
    setTabs((ts) => {
      const next = ts.filter((x) => x.key !== tab.key);
      keepTags(next.map((x) => x.tag));
      if (active === tab.key) setActive(next.length ? next[next.length - 1].key : null);
      return next;
    });
    try {
      if (tab.info && !tab.ended) await api.pty_kill({ id: tab.info.id });
      await api.pty_forget({ tag: tab.tag });
    } catch (e) {
      setError(e);
    }
  };

  const current = tabs.find((x) => x.key === active);
  const m = current?.info ? metrics.get(current.info.id) : null;

  return (
    <div class="terminals-area">
      <div class="tabbar" role="tablist">
        {tabs.map((tab) => (
          <div
            class={`tab${tab.key === active ? " active" : ""}${tab.ended ? " ended" : ""}${tab.printed ? " printed" : ""}`}
            role="tab"
            data-tag={tab.tag}
          >
            <button class="tab-title" onClick={() => setActive(tab.key)}>
              {tab.ended ? (
                <span class="tab-mark" data-mark="ended" title={t("term.markEnded")}>
                  ■
                </span>
              ) : (
                tab.printed && (
                  <span class="tab-mark" data-mark="printed" title={t("term.markActivity")}>
                    ●
                  </span>
                )
              )}
              <span class="tab-name">{tabTitle(tab, metrics)}</span>
            </button>
            <button class="tab-close" title={t("term.close")} onClick={() => close(tab)}>
              ×
            </button>
          </div>
        ))}
        <button id="new-terminal" class="primary" onClick={open}>
          {t("term.new")}
        </button>
      </div>
      <CoreError error={error} />
      <div class="term-stack">
        {tabs.map((tab) => (
          <TerminalPane
            key={tab.key}
            tab={tab}
            visible={tab.key === active}
            shown={tab.key === active && area === "terminals"}
            shellCwd={tab.info ? metrics.get(tab.info.id)?.shellCwd : null}
            onInfo={(info) => update(tab.key, { info, ended: !info.alive, view: info.view ?? null })}
            onTitle={(title) => update(tab.key, { title })}
            onPrinted={(printed) => {
              if (Boolean(tabsRef.current.find((x) => x.key === tab.key)?.printed) !== printed)
                update(tab.key, { printed });
            }}
          />
        ))}
        {tabs.length === 0 && <div class="empty">{t("term.none")}</div>}
      </div>
      {current && (
        <TerminalStatus tab={current} metrics={m} profiles={profiles} onRestored={() => update(current.key, { saved: null })} />
      )}
    </div>
  );
}

// The name the terminal was given, else the title its programs set (OSC 0 and
// 2), else the last folder name of where its shell is; and the program in the
// foreground, when one runs there and the title does not already say so.
function tabTitle(tab, metrics) {
  const m = tab.info ? metrics.get(tab.info.id) : null;
  const fg = m?.foreground?.agent || m?.foreground?.name;
  const where = m?.shellCwd || tab.info?.cwd || tab.saved?.cwd || tab.cwd || "";
  const name = tab.info?.presentation?.name || tab.title || baseName(where || "~") || "~";
  return fg && !name.includes(fg) ? `${name} · ${fg}` : name;
}

// The bar under the terminal: metrics, the saved banner with its resume offer,
// and "launch agent" into the shell.
function TerminalStatus({ tab, metrics, profiles, onRestored }) {
  const [agent, setAgent] = useState("");
  const [error, setError] = useState(null);
  const id = tab.info?.id;
  const launch = async () => {
    if (!agent || id == null) return;
    const [kind, profile] = agent.split("|");
    setError(null);
    try {
      await api.pty_launch_agent({ id, agent: kind, profile });
    } catch (e) {
      setError(e);
    }
  };
  const resume = async () => {
    if (id == null || !tab.saved?.resume) return;
    try {
      await api.pty_write({ id, data: tab.saved.resume.command + "\r" });
      onRestored();
    } catch (e) {
      setError(e);
    }
  };
  return (
    <div class="term-status">
      {tab.saved && (
        <span class="banner" data-role="restored">
          {t("term.restored", { date: new Date(tab.saved.updatedAtMs || Date.now()).toLocaleString(locale.get()) })}
          {tab.saved.resume && (
            <button class="primary" data-role="resume" onClick={resume}>
              {t("term.resume", { agent: tab.saved.resume.agent })}
            </button>
          )}
          <button onClick={onRestored}>{t("common.dismiss")}</button>
        </span>
      )}
      {metrics && (
        <span class="metrics" data-role="metrics">
          {metrics.foreground ? `${metrics.foreground.name}${metrics.foreground.stopped ? " ⏸" : ""}` : t("term.idle")}
          {" · "}
          {tn("term.processes", metrics.processes)}
          {metrics.memoryBytes != null && ` · ${formatBytes(metrics.memoryBytes)}`}
          {metrics.cpuPercent != null && ` · ${metrics.cpuPercent.toFixed(0)}% CPU`}
        </span>
      )}
      {tab.view?.owner === "remote" && !tab.ended && (
        <span class="phone-size" data-role="phone-size">
          {t("term.phoneSize", { cols: tab.view.cols, rows: tab.view.rows })}
        </span>
      )}
      {tab.ended && <span class="ended-note">{t("term.ended", { code: tab.exit?.code ?? tab.info?.exitCode ?? "" })}</span>}
      <span class="spacer" />
      {!tab.ended && id != null && (
        <span class="launch">
          <select value={agent} onChange={(e) => setAgent(e.currentTarget.value)} aria-label={t("term.agent")}>
            <option value="">{t("term.agent")}</option>
            {profiles.map((p) => (
              <option value={`${p.agent}|${p.id}`}>
                {p.label}
                {p.needsLogin ? ` (${t("agents.needsLogin")})` : ""}
              </option>
            ))}
          </select>
          <button onClick={launch} disabled={!agent}>
            {t("term.launch")}
          </button>
        </span>
      )}
      <CoreError error={error} />
    </div>
  );
}

// One terminal: its screen and its output channel. "spawn" starts a shell,
// "attach" joins a live terminal (the core replays its recent output first),
// "restore" writes the saved history and starts a shell under the same tag.
// While the pane is not shown its output is held (held_output.js) and the
// view parses and draws nothing. The pane has its own context menu (copy,
// paste, select all, clear, find) and find bar.
function TerminalPane({ tab, visible, shown, shellCwd, onInfo, onTitle, onPrinted }) {
  const box = useRef(null);
  const view = useRef(null);
  const reveal = useRef(null);
  const [error, setError] = useState(null);
  const [menu, setMenu] = useState(null);
  const [finding, setFinding] = useState(false);
  // The latest props, for the view's callbacks made once.
  const props = useRef({});
  props.current = { shellCwd, onTitle, onPrinted, tab };

  useEffect(() => {
    let id = null;
    let channel = null;
    let disposed = false;
    // Whether the screen is in front; output waits in `held` while it is not.
    let inFront = false;
    const held = new HeldOutput();
    // Bumped at each attach: messages of a channel given up are ignored.
    let generation = 0;
    // The notes of a view shown after letting go of its output before the
    // terminal was known: it attaches again once it is.
    let attachDue = null;
    // Output can reach the view before the spawn's answer names the terminal:
    // keys typed and bytes shown meanwhile wait for the id instead of being lost.
    let typed = "";
    let replaying = false;
    // Output of a hidden terminal marks its tab once its first moments are past.
    const openedAt = Date.now();
    let printed = false;
    const notePrinted = (on) => {
      if (printed === on) return;
      printed = on;
      props.current.onPrinted?.(on);
    };
    const acks = { bytes: 0, timer: null };
    const sendAck = () => {
      if (acks.timer) clearTimeout(acks.timer);
      acks.timer = null;
      if (id === null || disposed) return Promise.resolve();
      const bytes = acks.bytes;
      acks.bytes = 0;
      return bytes > 0 ? api.pty_ack({ id, bytes }).catch(() => {}) : Promise.resolve();
    };
    const ack = (n, wait = 10) => {
      acks.bytes += n;
      // A flood's output is shown as fast as the core learns it was: a large
      // amount parsed goes back at once, and the core sends on before the
      // view runs out of what it holds.
      if (acks.bytes >= ACK_AT_ONCE) sendAck();
      else if (!acks.timer) acks.timer = setTimeout(sendAck, wait);
    };
    // What the view writes itself (a restored history, an exit line).
    const writeOwn = (data) => (inFront ? v.write(data) : held.note(data));
    const onMessage = (gen) => (message) => {
      if (disposed || gen !== generation) return;
      if (message instanceof ArrayBuffer) {
        const data = new Uint8Array(message);
        if (inFront) v.write(data, () => ack(data.length));
        else {
          if (Date.now() - openedAt > QUIET_START_MS) notePrinted(true);
          const owed = held.output(data);
          if (owed) ack(owed, HIDDEN_ACK_MS);
        }
      } else if (message?.type === "replay") {
        if (inFront) v.reset();
        else held.replay();
      } else if (message?.type === "exit") {
        writeOwn(`\r\n\x1b[2m[${message.signal ?? message.code}]\x1b[0m\r\n`);
      } else if (message?.type === "detached") {
        setError(t("term.detached"));
      }
    };
    const newChannel = () => {
      channel?.close();
      channel = new Channel(onMessage(++generation));
      return channel;
    };
    // A new shell starts before its view is built: the shell's own start and
    // the view's overlap, and both are a good part of the wait for the first
    // prompt. It starts at the size the last view had; the view's own follows.
    let early = null;
    if (tab.mode === "spawn") {
      const size = lastViewSize();
      early = api.pty_spawn({ cwd: tab.cwd || "", ...size, tag: tab.tag, onOutput: newChannel() });
      early.catch(() => {});
    }
    const v = new TerminalView(box.current, {
      onData: (data) => {
        // What the view answers to the queries of a history it replays (the
        // programs that wrote it asked the terminal they ran in) is no input:
        // typed into the new shell, it would stand before the user's first line.
        if (replaying) return;
        if (id === null) typed += data;
        else api.pty_write({ id, data }).catch(() => {});
      },
      onResize: (cols, rows) => {
        keepViewSize(cols, rows);
        if (id !== null) api.pty_resize({ id, cols, rows }).catch(() => {});
      },
      onTitle: (title) => props.current.onTitle?.(title),
      onFind: () => setFinding(true),
      clipboard,
      links: {
        find: (text) =>
          findLinks(text, { project: lastProject(), cwd: props.current.shellCwd || props.current.tab.info?.cwd }),
        open: (link) => {
          const opened =
            link.kind === "url"
              ? invoke("plugin:opener|open_url", { url: link.target })
              : api.fs_open_default({ path: link.target });
          opened.catch((e) => setError(e));
        },
      },
    });
    view.current = v;
    // A view that let go of its output while hidden attaches again: the core
    // replays the terminal's newest output. One that is gone has no replay;
    // its saved history stands for it.
    let attaches = 0;
    const attachAgain = async (notes) => {
      const gen = ++generation;
      // Counted on the box, for a look from outside.
      box.current.dataset.attachedAgain = String(++attaches);
      // What was let go of is acknowledged before the attach, which starts the
      // core's count over.
      await sendAck();
      if (disposed || gen !== generation) return;
      channel?.close();
      channel = new Channel(onMessage(gen));
      try {
        await api.pty_attach({ id, onOutput: channel });
      } catch {
        if (disposed || gen !== generation) return;
        channel.close();
        v.reset();
        try {
          const history = await api.pty_saved_history({ tag: tab.tag });
          if (history instanceof ArrayBuffer && history.byteLength) v.write(new Uint8Array(history));
        } catch {}
        for (const note of notes) v.write(note);
      }
    };
    reveal.current = (front) => {
      if (disposed || front === inFront) return;
      inFront = front;
      v.setShown(front);
      if (!front) return;
      notePrinted(false);
      const got = held.show();
      if (got.attach) {
        if (id !== null) attachAgain(got.notes);
        else attachDue = got.notes;
        return;
      }
      if (got.reset) v.reset();
      for (const p of got.pieces) v.write(p.data, p.ack ? () => ack(p.ack) : undefined);
    };
    // Hidden from the start until the first effect below says otherwise.
    v.setShown(false);
    (async () => {
      try {
        let info;
        if (tab.mode === "attach") {
          info = await api.pty_attach({ id: tab.info.id, onOutput: newChannel() });
        } else {
          if (tab.mode === "restore" && tab.saved.historyBytes > 0) {
            // Parsed now, shown or not, so that the new shell's first prompt
            // comes right under its last line (not where its cursor was left).
            const history = await api.pty_saved_history({ tag: tab.tag });
            if (history instanceof ArrayBuffer && history.byteLength && !disposed) {
              replaying = true;
              await new Promise((done) => v.writeHistory(new Uint8Array(history), done));
              replaying = false;
            }
          }
          const cwd = tab.mode === "restore" ? tab.saved.cwd || "" : tab.cwd || "";
          try {
            info = await (early ??
              api.pty_spawn({ cwd, cols: v.cols, rows: v.rows, tag: tab.tag, onOutput: newChannel() }));
          } catch (e) {
            // The folder it was last in is gone: the shell starts at home.
            if (!cwd || disposed) throw e;
            info = await api.pty_spawn({ cwd: "", cols: v.cols, rows: v.rows, tag: tab.tag, onOutput: newChannel() });
          }
        }
        if (disposed) return;
        id = info.id;
        v.setTerminalId(id);
        if (typed) {
          api.pty_write({ id, data: typed }).catch(() => {});
          typed = "";
        }
        ack(0);
        onInfo(info);
        if (info.cols !== v.cols || info.rows !== v.rows) api.pty_resize({ id, cols: v.cols, rows: v.rows }).catch(() => {});
        if (attachDue) attachAgain(attachDue);
        attachDue = null;
      } catch (e) {
        setError(e);
        channel?.close();
      }
    })();
    return () => {
      disposed = true;
      reveal.current = null;
      clearTimeout(acks.timer);
      channel?.close();
      v.dispose();
    };
  }, []);

  useEffect(() => {
    reveal.current?.(shown);
  }, [shown]);

  useEffect(() => {
    if (visible && view.current) {
      view.current.fit();
      view.current.focus();
    }
  }, [visible]);

  // The menu closes on any click or key elsewhere.
  useEffect(() => {
    if (!menu) return;
    const close = (e) => {
      if (!e.target?.closest?.(".term-menu")) setMenu(null);
    };
    const key = (e) => e.key === "Escape" && setMenu(null);
    document.addEventListener("mousedown", close, true);
    document.addEventListener("keydown", key, true);
    return () => {
      document.removeEventListener("mousedown", close, true);
      document.removeEventListener("keydown", key, true);
    };
  }, [menu]);

  // In place of the web view's own menu; kept inside the pane.
  const openMenu = (e) => {
    e.preventDefault();
    e.stopPropagation();
    const pane = e.currentTarget.parentElement.getBoundingClientRect();
    setMenu({
      x: Math.max(0, Math.min(e.clientX - pane.left, pane.width - MENU_ROOM.width)),
      y: Math.max(0, Math.min(e.clientY - pane.top, pane.height - MENU_ROOM.height)),
      selection: view.current?.hasSelection() ?? false,
    });
  };
  const act = (what) => {
    const v = view.current;
    setMenu(null);
    if (!v) return;
    if (what === "copy") v.copy();
    else if (what === "paste") v.paste();
    else if (what === "selectAll") v.selectAll();
    else if (what === "clear") v.clear();
    else if (what === "find") setFinding(true);
    if (what !== "find") v.focus();
  };

  return (
    <div class={`term-pane${visible ? " shown" : ""}`} data-tag={tab.tag} data-held={shown ? null : ""}>
      {error && <div class="core-error">{errorText(error)}</div>}
      {finding && view.current && (
        <FindBar
          view={view.current}
          onClose={() => {
            setFinding(false);
            view.current?.focus();
          }}
        />
      )}
      <div class="term-box" ref={box} onContextMenu={openMenu} />
      {menu && (
        <div class="term-menu" role="menu" style={{ left: `${menu.x}px`, top: `${menu.y}px` }}>
          <button role="menuitem" data-action="copy" disabled={!menu.selection} onClick={() => act("copy")}>
            {t("term.copy")}
            <kbd>Ctrl+Shift+C</kbd>
          </button>
          <button role="menuitem" data-action="paste" onClick={() => act("paste")}>
            {t("term.paste")}
            <kbd>Ctrl+Shift+V</kbd>
          </button>
          <button role="menuitem" data-action="selectAll" onClick={() => act("selectAll")}>
            {t("term.selectAll")}
          </button>
          <button role="menuitem" data-action="clear" onClick={() => act("clear")}>
            {t("term.clear")}
          </button>
          <button role="menuitem" data-action="find" onClick={() => act("find")}>
            {t("term.find")}
            <kbd>Ctrl+Shift+F</kbd>
          </button>
        </div>
      )}
    </div>
  );
}

// Find in the scrollback, from the newest output up: Enter (and ↑) goes to the
// match above, Shift+Enter (and ↓) to the one below, Escape closes; the count
// says which match of how many.
function FindBar({ view, onClose }) {
  const input = useRef(null);
  const [text, setText] = useState("");
  const [result, setResult] = useState(null);
  useEffect(() => {
    view.onFindResults(setResult);
    input.current?.focus();
    input.current?.select();
    view.holdKeys(input.current);
    return () => {
      view.holdKeys(null);
      view.findClear();
    };
  }, [view]);
  // The field keeps the keys while find selects its matches.
  const keepFocus = () => view.holdKeys(input.current);
  // The field's own value: keys can come faster than the bar is drawn again.
  const step = (down) => {
    const value = input.current?.value ?? text;
    if (!value) return;
    if (down) view.findNext(value);
    else view.findPrevious(value);
    keepFocus();
  };
  // Each change looks again from the match shown (or the newest line).
  const change = (value) => {
    setText(value);
    if (!value) {
      view.findClear();
      setResult(null);
    } else view.findPrevious(value);
    keepFocus();
  };
  return (
    <div class="term-find" role="search">
      <input
        ref={input}
        type="search"
        value={text}
        placeholder={t("term.findPlaceholder")}
        aria-label={t("term.findPlaceholder")}
        onInput={(e) => change(e.currentTarget.value)}
        onFocus={keepFocus}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            step(e.shiftKey);
          } else if (e.key === "Escape") {
            e.preventDefault();
            onClose();
          }
        }}
      />
      <span class="find-count" data-role="find-count">
        {text && result ? (result.count > 0 ? t("term.findCount", { index: result.index + 1, count: result.count }) : t("term.findNone")) : ""}
      </span>
      <button onClick={() => step(false)} title={t("term.findPrevious")} aria-label={t("term.findPrevious")}>
        ↑
      </button>
      <button onClick={() => step(true)} title={t("term.findNext")} aria-label={t("term.findNext")}>
        ↓
      </button>
      <button onClick={onClose} title={t("common.close")} aria-label={t("common.close")}>
        ×
      </button>
    </div>
  );
}

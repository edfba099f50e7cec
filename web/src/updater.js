// Updates from the toolbar: one button checks for a new release; when there is
// one, the same button downloads and installs it (signature checked by the core)
// with its progress, then offers the restart into the new version.
import { t, locale } from "./i18n.js";
import { updatesNotSetUp } from "./logic.js";

export function mountUpdater(toolbar, invoke, Channel) {
  const button = document.createElement("button");
  button.id = "update";
  const status = document.createElement("span");
  status.id = "update-status";
  status.style.alignSelf = "center";
  status.style.opacity = "0.8";
  toolbar.append(button, status);

  let update = null; // the release found, then "installed"
  // What the button and its note say, kept as keys so that a change of
  // language words them again.
  let shown = { label: ["update.check"], text: null };
  // A key with its values, or the publisher's own words ({raw}).
  const word = (k) => (k == null ? "" : k.raw != null ? k.raw : t(k[0], k[1]));
  const render = () => {
    button.textContent = word(shown.label);
    status.textContent = word(shown.text);
  };
  const show = (label, text = null, vars = {}) => {
    shown = { label: [label, vars], text: text == null || typeof text === "object" ? text : [text, vars] };
    render();
  };
  const note = (key, vars) => {
    shown = { ...shown, text: [key, vars] };
    render();
  };
  locale.subscribe(render);
  const reason = (e) => (typeof e === "string" ? e : e?.message ?? String(e));
  show("update.check");

  async function step() {
    if (update === "installed") return invoke("plugin:process|restart");
    if (!update) {
      show("update.checking");
      update = await invoke("plugin:updater|check", {});
      // The release's own notes are the publisher's text, shown as written.
      if (update) show("update.install", { raw: update.body || "" }, { version: update.version });
      else show("update.check", "update.latest");
      return;
    }
    let total = null;
    let got = 0;
    // The channel may deliver after the answer: on success the page waits (briefly)
    // for the end of the download; after a failure late news is dropped.
    let over = false;
    let downloaded;
    const finished = new Promise((resolve) => (downloaded = resolve));
    const progress = new Channel((e) => {
      if (over) return;
      if (e.event === "Started") total = e.data?.contentLength ?? null;
      if (e.event === "Progress") {
        got += e.data.chunkLength;
        if (total) note("update.downloadingPercent", { n: Math.floor((got * 100) / total) });
        else note("update.downloadingMiB", { n: (got / 1048576).toFixed(1) });
      }
      if (e.event === "Finished") {
        note("update.verifying");
        downloaded();
      }
    });
    show("update.installing", null, { version: update.version });
    try {
      await invoke("plugin:updater|download_and_install", { rid: update.rid, onEvent: progress });
      await Promise.race([finished, new Promise((resolve) => setTimeout(resolve, 2000))]);
    } finally {
      over = true;
      progress.close();
    }
    update = "installed";
    show("update.restart", "update.installed");
  }

  button.addEventListener("click", async () => {
    if (button.disabled) return;
    button.disabled = true;
    try {
      await step();
    } catch (e) {
      update = null;
      if (updatesNotSetUp(reason(e))) {
        // A build without the updater's key: the button goes for good.
        button.hidden = true;
        note("update.notSetUp");
        return;
      }
      show("update.check", "update.failed", { reason: reason(e) });
    } finally {
      button.disabled = false;
    }
  });
}

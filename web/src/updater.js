// Updates from the toolbar: one button checks for a new release; when there is
// one, the same button downloads and installs it (signature checked by the core)
// with its progress, then offers the restart into the new version.
import { t } from "./i18n.js";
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
  const show = (label, text = "") => {
    button.textContent = label;
    status.textContent = text;
  };
  const reason = (e) => (typeof e === "string" ? e : e?.message ?? String(e));
  show(t("update.check"));

  async function step() {
    if (update === "installed") return invoke("plugin:process|restart");
    if (!update) {
      show(t("update.checking"));
      update = await invoke("plugin:updater|check", {});
      if (update) show(t("update.install", { version: update.version }), update.body || "");
      else show(t("update.check"), t("update.latest"));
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
        status.textContent = total
          ? t("update.downloadingPercent", { n: Math.floor((got * 100) / total) })
          : t("update.downloadingMiB", { n: (got / 1048576).toFixed(1) });
      }
      if (e.event === "Finished") {
        status.textContent = t("update.verifying");
        downloaded();
      }
    });
    show(t("update.installing", { version: update.version }));
    try {
      await invoke("plugin:updater|download_and_install", { rid: update.rid, onEvent: progress });
      await Promise.race([finished, new Promise((resolve) => setTimeout(resolve, 2000))]);
    } finally {
      over = true;
      progress.close();
    }
    update = "installed";
    show(t("update.restart"), t("update.installed"));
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
        status.textContent = t("update.notSetUp");
        return;
      }
      show(t("update.check"), t("update.failed", { reason: reason(e) }));
    } finally {
      button.disabled = false;
    }
  });
}

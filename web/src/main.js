import { invoke, warmChannels } from "./invoke.js";
import { mountUpdater } from "./updater.js";
import { Channel, api } from "./api.js";
import { t, locale } from "./i18n.js";
import { mountApp } from "./app.jsx";
import { holdFits } from "./terminal.js";
import "./main.css";

const $ = (sel) => document.querySelector(sel);

function windowButton(op) {
  return () => invoke(`plugin:window|${op}`, { label: "main" }).catch((e) => console.warn(op, e));
}

function windowTitles() {
  $("#min").title = t("window.minimize");
  $("#max").title = t("window.maximize");
  $("#close").title = t("window.close");
  document.documentElement.lang = locale.get();
}

async function start() {
  $("#min").addEventListener("click", windowButton("minimize"));
  $("#max").addEventListener("click", windowButton("toggle_maximize"));
  $("#close").addEventListener("click", windowButton("close"));
  $("#titlebar").addEventListener("mousedown", (e) => {
    if (e.button === 0 && e.target.id === "titlebar") windowButton("start_dragging")();
  });
  windowTitles();
  locale.subscribe(windowTitles);
  // The first frame with the splash is on screen: note when, for the start-up figure.
  requestAnimationFrame(() => performance.mark("velmor-first-frame"));
  // Where the output channels connect, asked now: the first terminal's
  // socket then opens as soon as its shell starts.
  warmChannels();
  // Tell the core the page is alive, then ask for the working size. The
  // workspace is there while the window grows: its lists load and the first
  // shell starts meanwhile, instead of after the animation.
  await api.splash_ready().catch(() => {});
  holdFits(true);
  // A growth that never reports its end holds no view's size for long.
  const release = setTimeout(() => holdFits(false), 3000);
  const growing = api.window_grow().catch(() => false);
  $("#splash").hidden = true;
  $("#workspace").hidden = false;
  mountUpdater($("#toolbar"), invoke, Channel);
  mountApp($("#app"), $("#toolbar"));
  // Remote access that was on at quit is turned on again.
  if (localStorage.getItem("velmor.remote.on")) import("./areas/remote.jsx").then((m) => m.resumeRemote());
  const grown = await growing;
  clearTimeout(release);
  holdFits(false);
  document.body.classList.toggle("grown", grown !== false);
}

start();

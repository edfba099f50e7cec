import { invoke, listen, Channel } from "./invoke.js";
import { openTerminal } from "./terminal.js";
import { mountUpdater } from "./updater.js";
import "./main.css";

const $ = (sel) => document.querySelector(sel);

function windowButton(op) {
  return () => invoke(`plugin:window|${op}`, { label: "main" }).catch((e) => console.warn(op, e));
}

async function start() {
  $("#min").addEventListener("click", windowButton("minimize"));
  $("#max").addEventListener("click", windowButton("toggle_maximize"));
  $("#close").addEventListener("click", windowButton("close"));
  $("#titlebar").addEventListener("mousedown", (e) => {
    if (e.button === 0 && e.target.id === "titlebar") windowButton("start_dragging")();
  });
  // Tell the core the page is alive, then ask for the working size.
  await invoke("splash_ready").catch(() => {});
  const grown = await invoke("window_grow").catch(() => false);
  document.body.classList.toggle("grown", grown !== false);
  $("#splash").hidden = true;
  $("#workspace").hidden = false;
  $("#new-terminal").addEventListener("click", () => openTerminal($("#terminals"), invoke, listen, Channel));
  mountUpdater($("#toolbar"), invoke, Channel);
}

start();

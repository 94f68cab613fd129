"use strict";
// The overlay page: "#pill" is the bar with the Stop button, anything else the frame around a
// display. The frame is drawn by the page alone; the bar shows the host's texts.
(() => {
  // The key combination inside the stop hint: a run of modifier signs, letters and "+" ending in S.
  const STOP_KEYS = /[⌘⌥⇧A-Za-z+]*S\b/u;
  const $ = (id) => document.getElementById(id);

  if (location.hash !== "#pill") {
    $("frame").hidden = false;
    return;
  }

  const pill = $("pill");
  async function render() {
    const [kind, text, sub, hint] = await window.marn.invoke("screen_pill", {});
    pill.hidden = kind === "idle";
    pill.className = kind;
    $("pill-text").textContent = text;
    $("pill-text").title = text;
    $("pill-sub").textContent = sub;
    const keys = kind === "paused" ? null : String(hint).match(STOP_KEYS);
    $("pill-hint").textContent = keys ? keys[0] : "";
    $("hand-back").hidden = kind !== "paused";
  }

  // Stop redraws from the events its change brings; Hand back redraws at once.
  $("stop").addEventListener("click", () => window.marn.invoke("stop_screen", {}));
  $("hand-back").addEventListener("click", () => {
    window.marn.invoke("resume_screen", {}).then(render, render);
  });
  window.marn.listen("screen", render);
  window.marn.listen("changed", render);
  render();
})();

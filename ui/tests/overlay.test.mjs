// The overlay page: the frame around a display, and the bar with its Stop and Hand back buttons.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { useBrowser } from "./rig.mjs";

const env = useBrowser();
const LINUX_HINT = "Stop any time with the Stop button, the menu bar, or Ctrl+Alt+Shift+S.";
const MAC_HINT = "Stop any time with the Stop button, the menu bar, or ⌘⌥⇧S.";

const bar = (rig) => rig.page.evaluate(() => {
  const $ = (id) => document.getElementById(id);
  return {
    shown: !$("pill").hidden,
    kind: $("pill").className,
    text: $("pill-text").textContent,
    tooltip: $("pill-text").title,
    sub: $("pill-sub").textContent,
    hint: $("pill-hint").textContent,
    handBack: !$("hand-back").hidden,
    stop: !$("stop").hidden,
  };
});

describe("frame", () => {
  for (const hash of ["#border", "", "#pillow", "#Pill"]) {
    test(`"${hash}" gives the frame, which calls nothing and listens to nothing`, async () => {
      const rig = await env.open({ path: `overlay.html${hash}` });
      await rig.settled();
      assert.equal(await rig.page.isVisible("#frame"), true);
      assert.equal(await rig.page.isHidden("#pill"), true);
      assert.deepEqual(await rig.calls(), []);
      assert.equal(await rig.page.evaluate(() => window.__rig.listeners.size), 0);
      const look = await rig.page.$eval("#frame", (f) => {
        const s = getComputedStyle(f);
        const r = f.getBoundingClientRect();
        return [s.borderTopWidth, s.borderTopStyle, s.borderTopColor, s.pointerEvents, r.width, r.height,
          getComputedStyle(document.body).backgroundColor];
      });
      assert.deepEqual(look, ["6px", "solid", "rgb(255, 106, 0)", "none", 400, 680, "rgba(0, 0, 0, 0)"]);
      assert.equal(await rig.page.title(), "Vantrel Marn: screen control");
      await rig.close();
    });
  }
});

describe("bar", () => {
  const rows = [
    ["idle", ["idle", "", "", LINUX_HINT], { shown: false, kind: "idle", text: "", tooltip: "", sub: "", hint: "Ctrl+Alt+Shift+S", handBack: false, stop: true }],
    ["active", ["active", "Yeb is using your screen", "Using your mouse or keyboard takes control back.", LINUX_HINT],
      { shown: true, kind: "active", text: "Yeb is using your screen", tooltip: "Yeb is using your screen",
        sub: "Using your mouse or keyboard takes control back.", hint: "Ctrl+Alt+Shift+S", handBack: false, stop: true }],
    ["active with the Mac hint", ["active", "Session abc is using your screen", "s", MAC_HINT],
      { shown: true, kind: "active", text: "Session abc is using your screen", tooltip: "Session abc is using your screen", sub: "s", hint: "⌘⌥⇧S", handBack: false, stop: true }],
    ["active, a hint without keys", ["active", "box is using your screen", "s", "Stop any time."],
      { shown: true, kind: "active", text: "box is using your screen", tooltip: "box is using your screen", sub: "s", hint: "", handBack: false, stop: true }],
    ["paused", ["paused", "You have control.", "Yeb waits until you hand back.", LINUX_HINT],
      { shown: true, kind: "paused", text: "You have control.", tooltip: "You have control.", sub: "Yeb waits until you hand back.", hint: "", handBack: true, stop: true }],
  ];
  test("class, texts, hint and buttons per kind, redrawn on screen and changed", async () => {
    const rig = await env.open({ path: "overlay.html#pill", results: { screen_pill: rows[0][1] } });
    await rig.settled();
    assert.deepEqual(await bar(rig), rows[0][2], "on load");
    assert.deepEqual((await rig.calls()).map((c) => [c.name, c.args]), [["screen_pill", {}]]);
    let i = 0;
    for (const [name, pill, want] of rows) {
      await rig.result("screen_pill", pill);
      await rig.emit(i++ % 2 ? "changed" : "screen", { session: null, pausedByPerson: false, waiting: false });
      await rig.settled();
      assert.deepEqual(await bar(rig), want, name);
    }
    await rig.close();
  });

  test("the bar's colours turn yellow while the person has control", async () => {
    const colours = async (pill) => {
      const rig = await env.open({ path: "overlay.html#pill", results: { screen_pill: pill }, viewport: { width: 560, height: 64 } });
      await rig.page.locator("#pill").waitFor();
      const got = await rig.page.evaluate(() => [
        getComputedStyle(document.getElementById("pill")).borderTopColor,
        getComputedStyle(document.querySelector("#pill .dot")).backgroundColor,
      ]);
      await rig.close();
      return got;
    };
    assert.deepEqual(await colours(rows[1][1]), ["rgb(255, 106, 0)", "rgb(255, 106, 0)"]);
    assert.deepEqual(await colours(rows[4][1]), ["rgb(245, 196, 0)", "rgb(245, 196, 0)"]);
  });

  test("Stop calls stop_screen and waits for the events to redraw", async () => {
    const rig = await env.open({ path: "overlay.html#pill", results: { screen_pill: rows[1][1] } });
    await rig.page.locator("#pill").waitFor();
    await rig.clearCalls();
    await rig.page.click("#stop");
    await rig.settled();
    assert.deepEqual((await rig.calls()).map((c) => [c.name, c.args]), [["stop_screen", {}]]);
    await rig.close();
  });

  test("Hand back calls resume_screen, then redraws", async () => {
    const rig = await env.open({ path: "overlay.html#pill", results: { screen_pill: rows[4][1], resume_screen: true } });
    await rig.page.locator("#hand-back").waitFor();
    await rig.clearCalls();
    await rig.result("screen_pill", rows[1][1]);
    await rig.page.click("#hand-back");
    await rig.settled();
    assert.deepEqual((await rig.calls()).map((c) => [c.name, c.args]), [["resume_screen", {}], ["screen_pill", {}]]);
    assert.equal((await bar(rig)).kind, "active");
    assert.equal(await rig.page.isHidden("#hand-back"), true);
    await rig.close();
  });
});

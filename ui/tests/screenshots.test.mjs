// Pictures of every view and of the overlays, light and dark, for a person to look at. They land
// in MARN_SCREENSHOT_DIR (the build tree under CTest).
import assert from "node:assert/strict";
import { mkdirSync, statSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { test } from "node:test";

import { stateView, useBrowser } from "./rig.mjs";

const env = useBrowser();
const outDir = process.env.MARN_SCREENSHOT_DIR || path.join(os.tmpdir(), "marn-ui-screenshots");

const unpaired = stateView({ paired: false, boxName: null, state: "unpaired" });
const busy = stateView({
  homeInternet: true,
  browser: true,
  browserInUse: true,
  commands: true,
  folders: [
    { path: "/home/ada/projects/space-game-with-a-long-name/client", ask: "once", approved: ["command: make", "command: cargo"], missing: false },
    { path: "/home/ada/old-site", ask: "every", approved: [], missing: true },
  ],
  running: [{ id: 4, command: "make test", cwd: "/home/ada/projects/space-game", by: "yeb", startedMs: 1 }],
  approvals: [{
    id: 9, kind: "command", title: "Yeb wants to run a new program in client",
    detail: "cargo build --release\n  in /home/ada/projects/space-game-with-a-long-name/client", by: "yeb",
    folder: "/home/ada/projects/space-game-with-a-long-name/client", note: "Asked once per program", askedAtMs: 1,
  }],
  activeStreams: 2,
  update: { phase: "ready", version: "0.5.0", error: null },
  screen: { on: true, session: "Yeb", autoHandBackSecs: 30 },
});
const activity = [
  { at: "2026-12-19T09:41:00.000Z", kind: "screen", action: "screenshot", by: "yeb", image: "shot.png" },
  { at: "2026-12-19T09:40:12.000Z", kind: "command", action: "finished", command: "make test", by: "yeb", exitCode: 0, ms: 4200 },
  { at: "2026-12-19T09:40:08.000Z", kind: "command", action: "started", command: "make test", cwd: "/home/ada/game", by: "yeb" },
  { at: "2026-12-19T09:38:00.000Z", kind: "proxy", host: "shop.example.com", port: 443, bytesDown: 48211 },
  { at: "2026-12-19T09:37:00.000Z", kind: "browser", action: "navigate", url: "https://shop.example.com/orders" },
  { at: "2026-12-19T09:36:00.000Z", kind: "approval", what: "make", by: "yeb", allowed: true },
  { at: "2026-12-19T09:35:00.000Z", kind: "tier_changed", tier: "commands", on: true },
  { at: "2026-12-19T09:30:00.000Z", kind: "connected", boxName: "Ada's box" },
];

const shots = [
  { name: "pair", state: unpaired },
  { name: "pair-code", state: unpaired, results: { start_pairing: { userCode: "WXYZ-2345", verificationUri: "x", expiresIn: 600 }, control_planes: [
    { label: "Vantrel", url: "https://app.vantrel.com" }, { label: "Staging", url: "https://staging.vantrel.com" }] },
    act: async (page) => { await page.click("#pair-start"); for (let i = 0; i < 5; i++) await page.click("#title"); } },
  { name: "home", state: stateView({ browserName: null }) },
  { name: "home-busy", state: busy, full: true, act: (page, rig) => rig.emit("error", "Couldn't open Yeb's browser: it quit at start") },
  { name: "commands", state: stateView({ folders: busy.folders }), act: (page) => page.click("#commands") },
  { name: "commands-empty", state: stateView(), act: (page) => page.click("#commands") },
  { name: "screen", state: stateView({ screen: { unsupported: null } }), act: (page) => page.click("#screen") },
  { name: "screen-on", state: stateView({ screen: { on: true, autoHandBackSecs: 10 } }), act: (page) => page.click("#screen-settings") },
  { name: "screen-unsupported", state: stateView({ screen: { unsupported: "Screen control needs an X11 session; this one is Wayland." } }),
    act: (page, rig) => rig.emit("show-view", "screen") },
  { name: "unlink", state: stateView(), act: (page) => page.click("#open-unlink") },
  { name: "activity", state: stateView(), results: { activity },
    act: async (page) => { await page.click("#open-activity"); await page.locator("#activity-list button").click(); } },
];

// A small picture of a desktop, for the screenshot the activity view opens.
async function desktopPicture() {
  const page = await env.browser.newPage({ viewport: { width: 240, height: 150 } });
  await page.setContent(`<body style="margin:0;height:150px;background:linear-gradient(135deg,#3a6ea5,#8fb8de)">
    <div style="position:absolute;left:30px;top:24px;width:150px;height:90px;background:#f4f4f4;border-radius:6px;
      box-shadow:0 2px 8px #0006"></div></body>`);
  const data = await page.screenshot();
  await page.close();
  return `data:image/png;base64,${data.toString("base64")}`;
}

for (const scheme of ["light", "dark"]) {
  test(`every view, ${scheme}`, async () => {
    mkdirSync(outDir, { recursive: true });
    const png = await desktopPicture();
    shots.find((s) => s.name === "activity").results.screen_image = png;
    for (const shot of shots) {
      const rig = await env.open({ state: shot.state, results: shot.results, colorScheme: scheme });
      if (shot.act) await shot.act(rig.page, rig);
      await rig.settled();
      const file = path.join(outDir, `${shot.name}-${scheme}.png`);
      await rig.page.screenshot({ path: file });
      if (shot.full) await rig.page.screenshot({ path: path.join(outDir, `${shot.name}-${scheme}-full.png`), fullPage: true });
      assert.ok(statSync(file).size > 0);
      assert.deepEqual(await rig.violations(), [], shot.name);
      await rig.close();
    }
  });
}

test("the overlays", async () => {
  mkdirSync(outDir, { recursive: true });
  const bars = [
    ["pill-active", ["active", "Yeb is using your screen", "Using your mouse or keyboard takes control back.",
      "Stop any time with the Stop button, the menu bar, or Ctrl+Alt+Shift+S."]],
    ["pill-paused", ["paused", "You have control.", "Yeb waits until you hand back. Hands back by itself after 30 s without your input.", ""]],
  ];
  for (const [name, pill] of bars) {
    const rig = await env.open({ path: "overlay.html#pill", results: { screen_pill: pill }, viewport: { width: 560, height: 64 } });
    await rig.page.locator("#pill").waitFor();
    await rig.page.screenshot({ path: path.join(outDir, `${name}.png`) });
    await rig.close();
  }
  const rig = await env.open({ path: "overlay.html#border", viewport: { width: 320, height: 200 } });
  await rig.page.screenshot({ path: path.join(outDir, "border.png"), omitBackground: true });
  await rig.close();
});

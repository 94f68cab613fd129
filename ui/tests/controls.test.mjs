// Each control of the settings page: the command it calls, with which arguments, where it leads,
// and where a rejection shows.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { stateView, useBrowser } from "./rig.mjs";

const env = useBrowser();

const unpaired = stateView({ paired: false, boxName: null, state: "unpaired" });
const folders = [{ path: "/w/game", ask: "every", approved: [], missing: false }];
const running = [{ id: 3, command: "make", cwd: "/w/game", by: "yeb", startedMs: 1 }];
const macScreen = { os: "macos", available: false, permissions: { applies: true } };
const ERROR_PARAGRAPHS = ["#pair-error", "#home-error", "#commands-error", "#screen-error"];

const click = (selector) => (page) => page.click(selector);
// A click, not setChecked: the page may put the switch back at once, as its rules say.
const check = (selector, on) => async (page) => {
  if ((await page.isChecked(selector)) !== on) await page.click(selector);
};
const choose = (selector, value) => (page) => page.selectOption(selector, value);
const clickText = (text) => (page) => page.getByRole("button", { name: text, exact: true }).click();
const steps = (...fns) => async (page) => { for (const f of fns) await f(page); };
const clickTitle = (times) => async (page) => { for (let i = 0; i < times; i++) await page.click("#title"); };

async function visibleErrors(rig) {
  const out = {};
  for (const p of ERROR_PARAGRAPHS) {
    const shown = await rig.page.locator(p).evaluate((e) => !e.hidden);
    if (shown) out[p] = await rig.page.locator(p).textContent();
  }
  return out;
}

describe("each control calls its command", () => {
  const planes = [
    { label: "Vantrel", url: "https://app.vantrel.com" },
    { label: "Staging", url: "https://staging.vantrel.com/" },
  ];
  const rows = [
    { name: "Zoza this computer", state: unpaired, act: click("#pair-start"), want: [["start_pairing", {}]], view: "pair" },
    { name: "the button under the code", state: unpaired, results: { start_pairing: { userCode: "WXYZ-2345", verificationUri: "x", expiresIn: 600 } },
      before: click("#pair-start"), act: click("#open-vantrel"), want: [["open_vantrel", {}]] },
    { name: "the tester selector", state: unpaired, results: { control_planes: planes },
      before: clickTitle(5), act: choose("#control-plane", "https://staging.vantrel.com/"),
      want: [["set_control_plane", { url: "https://staging.vantrel.com/" }]], refreshes: true },
    { name: "Home internet on", act: check("#home-internet", true), want: [["set_home_internet", { on: true }]] },
    { name: "Home internet off", state: stateView({ homeInternet: true }), act: check("#home-internet", false), want: [["set_home_internet", { on: false }]] },
    { name: "Yeb's browser on", act: check("#browser", true), want: [["set_browser", { on: true }]], refreshes: true },
    { name: "Yeb's browser off", state: stateView({ browser: true }), act: check("#browser", false), want: [["set_browser", { on: false }]], refreshes: true },
    { name: "Open Yeb's browser", state: stateView({ browser: true }), act: click("#open-browser"), want: [["open_browser", {}]] },
    { name: "Forget it… then Delete profile", state: stateView({ browser: true }),
      act: steps(click("#forget-browser"), click("#forget-yes")), want: [["forget_browser", {}]] },
    { name: "Forget it… then Cancel", state: stateView({ browser: true }),
      act: steps(click("#forget-browser"), click("#forget-no")), want: [] },
    { name: "Commands switch on opens its view and snaps back", act: check("#commands", true), want: [], view: "commands", unchecked: "#commands" },
    { name: "Commands switch off", state: stateView({ commands: true }), act: check("#commands", false), want: [["set_commands", { on: false }]] },
    { name: "Add a folder… on the home card", state: stateView({ commands: true }), act: click("#home-add-folder"), want: [["add_folder", {}]] },
    { name: "Add a folder… in the commands view", before: check("#commands", true), act: click("#cmd-add-folder"), want: [["add_folder", {}]], view: "commands" },
    { name: "Turn on in the commands view", state: stateView({ folders }), before: check("#commands", true),
      act: click("#commands-on"), want: [["set_commands", { on: true }]], view: "home" },
    { name: "Cancel in the commands view", before: check("#commands", true), act: click("#commands-cancel"), want: [], view: "home" },
    { name: "a folder's ask selector", state: stateView({ commands: true, folders }),
      act: choose("#home-folders select", "never"), want: [["set_folder_ask", { path: "/w/game", ask: "never" }]] },
    { name: "a folder's Remove", state: stateView({ commands: true, folders }),
      act: (page) => page.locator("#home-folders button", { hasText: "Remove" }).click(), want: [["remove_folder", { path: "/w/game" }]] },
    { name: "Stop on the running card", state: stateView({ running }), act: click("#stop-commands"), want: [["stop_commands", {}]] },
    { name: "Screen switch on opens its view and snaps back", act: check("#screen", true), want: [], view: "screen", unchecked: "#screen" },
    { name: "Screen switch off", state: stateView({ screen: { on: true } }), act: check("#screen", false), want: [["set_screen", { on: false }]] },
    { name: "Settings…", state: stateView({ screen: { on: true } }), act: click("#screen-settings"), want: [], view: "screen" },
    { name: "Turn on in the screen view goes home", before: check("#screen", true), act: click("#screen-on"),
      want: [["set_screen", { on: true }]], view: "home" },
    { name: "Turn on where permissions apply asks first and stays", state: stateView({ screen: macScreen }),
      before: check("#screen", true), act: click("#screen-on"),
      want: [["request_screen_permissions", {}], ["set_screen", { on: true }]], view: "screen" },
    { name: "Turn on where permissions apply and are granted", state: stateView({ screen: { ...macScreen, available: true } }),
      before: check("#screen", true), act: click("#screen-on"), want: [["set_screen", { on: true }]], view: "screen" },
    { name: "Turn off", state: stateView({ screen: { on: true } }), before: click("#screen-settings"), act: click("#screen-off"),
      want: [["set_screen", { on: false }]], view: "home" },
    { name: "Back in the screen view", before: check("#screen", true), act: click("#screen-back"), want: [], view: "home" },
    { name: "the ask checkbox", before: check("#screen", true), act: check("#screen-ask", false), want: [["set_screen_ask", { ask: false }]], view: "screen" },
    { name: "hand back after 10 s", before: check("#screen", true), act: choose("#hand-back", "10"), want: [["set_screen_auto_hand_back", { secs: 10 }]] },
    { name: "hand back only when pressed", state: stateView({ screen: { autoHandBackSecs: 60 } }), before: check("#screen", true),
      act: choose("#hand-back", "0"), want: [["set_screen_auto_hand_back", { secs: null }]] },
    { name: "Open Screen Recording settings", state: stateView({ screen: macScreen }), before: check("#screen", true),
      act: click("#perm-screen-open"), want: [["open_privacy_pane", { which: "screen" }]] },
    { name: "Open Accessibility settings", state: stateView({ screen: macScreen }), before: check("#screen", true),
      act: click("#perm-access-open"), want: [["open_privacy_pane", { which: "accessibility" }]] },
    { name: "Ask macOS again", state: stateView({ screen: macScreen }), before: check("#screen", true),
      act: click("#perm-ask"), want: [["request_screen_permissions", {}]] },
    { name: "Relaunch Vantrel Marn", state: stateView({ screen: macScreen }), before: check("#screen", true),
      act: click("#perm-relaunch"), want: [["relaunch", {}]] },
    { name: "Pause for an hour", act: click("#pause"), want: [["pause", { minutes: 60 }]] },
    { name: "Resume", state: stateView({ pausedUntil: Date.now() + 3600000 }), act: click("#resume"), want: [["pause", { minutes: null }]] },
    { name: "Activity", results: { activity: [] }, act: click("#open-activity"), want: [["activity", { n: 200 }]], view: "activity" },
    { name: "Back in the activity view", results: { activity: [] }, before: click("#open-activity"), act: click("#activity-back"), want: [], view: "home" },
    { name: "Unlink this computer…", act: click("#open-unlink"), want: [], view: "unlink" },
    { name: "Cancel in the unlink view", before: click("#open-unlink"), act: click("#unlink-no"), want: [], view: "home" },
    { name: "Unlink", before: click("#open-unlink"), act: click("#unlink-yes"), want: [["unlink", {}]], view: "pair" },
    { name: "Check for updates", act: click("#check-updates"), want: [["check_updates", {}]] },
    { name: "Restart", state: stateView({ update: { phase: "ready", version: "0.5.0" } }), act: click("#restart"), want: [["restart_to_update", {}]] },
  ];

  for (const row of rows) {
    test(row.name, async () => {
      const rig = await env.open({ state: row.state || stateView(), results: row.results });
      if (row.before) await row.before(rig.page);
      await rig.settled();
      await rig.clearCalls();
      await row.act(rig.page);
      await rig.settled();
      const calls = await rig.calls();
      const commands = calls.filter((c) => c.name !== "get_state").map((c) => [c.name, c.args]);
      assert.deepEqual(commands, row.want);
      if (row.refreshes) assert.equal(calls[calls.length - 1].name, "get_state", "a redraw follows");
      if (row.view) assert.deepEqual(await rig.visibleView(), [row.view]);
      if (row.unchecked) assert.equal(await rig.page.isChecked(row.unchecked), false, "the switch snaps back");
      assert.deepEqual(await rig.violations(), []);
      await rig.close();
    });
  }
});

describe("where a rejection shows", () => {
  const boom = "the host said no";
  const rows = [
    { name: "start_pairing", state: unpaired, act: click("#pair-start"), where: "#pair-error" },
    { name: "set_control_plane", command: "set_control_plane", state: unpaired,
      results: { control_planes: [{ label: "Vantrel", url: "https://app.vantrel.com" }, { label: "Local", url: "http://127.0.0.1:9" }] },
      before: clickTitle(5), act: choose("#control-plane", "http://127.0.0.1:9"), where: "#pair-error", refreshes: true },
    { name: "set_browser", act: check("#browser", true), where: "#home-error", refreshes: true },
    { name: "open_browser", state: stateView({ browser: true }), act: click("#open-browser"), where: "#home-error" },
    { name: "forget_browser", state: stateView({ browser: true }), act: steps(click("#forget-browser"), click("#forget-yes")), where: "#home-error" },
    { name: "set_commands", state: stateView({ commands: true }), act: check("#commands", false), where: "#home-error" },
    { name: "add_folder from the home card", state: stateView({ commands: true }), act: click("#home-add-folder"), where: "#home-error" },
    { name: "add_folder from the commands view", before: check("#commands", true), act: click("#cmd-add-folder"), where: "#commands-error", view: "commands" },
    { name: "set_commands from Turn on", command: "set_commands", state: stateView({ folders }), before: check("#commands", true),
      act: click("#commands-on"), where: "#commands-error", view: "commands" },
    { name: "set_folder_ask even from the commands view", state: stateView({ folders }), before: check("#commands", true),
      act: choose("#cmd-folders select", "once"), where: "#home-error", view: "commands" },
    { name: "set_screen from the switch", state: stateView({ screen: { on: true } }), act: check("#screen", false), where: "#home-error" },
    { name: "set_screen from Turn on", command: "set_screen", before: check("#screen", true), act: click("#screen-on"), where: "#screen-error", view: "screen" },
    { name: "request_screen_permissions before Turn on", command: "request_screen_permissions", state: stateView({ screen: macScreen }),
      before: check("#screen", true), act: click("#screen-on"), where: "#screen-error", view: "screen", notCalled: "set_screen" },
    { name: "set_screen from Turn off is not shown", command: "set_screen", state: stateView({ screen: { on: true } }),
      before: click("#screen-settings"), act: click("#screen-off"), where: null, view: "screen" },
    { name: "restart_to_update", state: stateView({ update: { phase: "ready", version: "0.5.0" } }), act: click("#restart"), where: "#home-error" },
    { name: "remove_folder is not shown", state: stateView({ commands: true, folders }),
      act: (page) => page.locator("#home-folders button", { hasText: "Remove" }).click(), where: null },
    { name: "pause is not shown", act: click("#pause"), where: null },
  ];
  for (const row of rows) {
    test(row.name, async () => {
      const command = row.command || row.name.split(" ")[0];
      const rig = await env.open({ state: row.state || stateView(), results: row.results });
      if (row.before) await row.before(rig.page);
      await rig.settled();
      await rig.reject(command, boom);
      await rig.clearCalls();
      await row.act(rig.page);
      await rig.settled();
      assert.deepEqual(await visibleErrors(rig), row.where ? { [row.where]: boom } : {});
      const calls = await rig.calls();
      assert.ok(calls.some((c) => c.name === command), `${command} was called`);
      if (row.refreshes) assert.equal(calls[calls.length - 1].name, "get_state", "a redraw follows");
      if (row.view) assert.deepEqual(await rig.visibleView(), [row.view]);
      if (row.notCalled) assert.ok(!calls.some((c) => c.name === row.notCalled), `${row.notCalled} not called`);
      await rig.close();
    });
  }

  test("a rejected unlink shows in a modal alert and still leads to the pair view", async () => {
    const rig = await env.open({ state: stateView(), rejects: { unlink: "couldn't reach the control plane" } });
    const alerts = [];
    rig.page.on("dialog", (d) => { alerts.push([d.type(), d.message()]); d.accept(); });
    await rig.page.click("#open-unlink");
    await rig.page.click("#unlink-yes");
    await rig.page.waitForFunction(() => !document.getElementById("view-pair").hidden);
    assert.deepEqual(alerts, [["alert", "couldn't reach the control plane"]]);
    assert.deepEqual(await rig.visibleView(), ["pair"]);
    assert.equal(await rig.page.isHidden("#pair-start"), false);
    await rig.close();
  });

  test("Zoza this computer: disabled while asking, the code shown, the button back after", async () => {
    const rig = await env.open({ state: unpaired, hold: ["start_pairing"] });
    await rig.page.click("#pair-start");
    assert.equal(await rig.page.isDisabled("#pair-start"), true);
    await rig.settle("start_pairing", { value: { userCode: "WXYZ-2345", verificationUri: "https://app.vantrel.com/zoza", expiresIn: 600 } });
    await rig.settled();
    assert.equal(await rig.page.locator("#code").textContent(), "WXYZ-2345");
    assert.equal(await rig.page.isVisible("#code-area"), true);
    assert.equal(await rig.page.isHidden("#pair-start"), true);
    assert.equal(await rig.page.locator("#pair-host").textContent(), "app.vantrel.com");
    assert.equal(await rig.page.locator("#open-vantrel").textContent(), "Open app.vantrel.com/zoza");

    // A failed second try shows its error and leaves the button usable.
    await rig.page.evaluate(() => { document.getElementById("pair-start").hidden = false; });
    await rig.page.click("#pair-start");
    await rig.settle("start_pairing", { error: "couldn't reach app.vantrel.com" });
    await rig.settled();
    assert.equal(await rig.text("#pair-error"), "couldn't reach app.vantrel.com");
    assert.equal(await rig.page.isDisabled("#pair-start"), false);
    await rig.close();
  });

  test("Restart stays disabled while it runs and comes back after a failure", async () => {
    const rig = await env.open({ state: stateView({ update: { phase: "ready", version: "0.5.0" } }), hold: ["restart_to_update"] });
    await rig.page.click("#restart");
    assert.equal(await rig.page.isDisabled("#restart"), true);
    await rig.settle("restart_to_update", { error: "No update is ready." });
    await rig.settled();
    assert.equal(await rig.page.isDisabled("#restart"), false);
    assert.equal(await rig.text("#home-error"), "No update is ready.");
    await rig.close();
  });

  test("switches and Add a folder… clear a shown error; other controls leave it", async () => {
    const rig = await env.open({ state: stateView({ commands: true, browser: true }) });
    const showError = () => rig.emit("error", "Couldn't open Yeb's browser");
    const shown = async () => rig.page.locator("#home-error").evaluate((e) => !e.hidden);
    const rows = [
      ["Home internet switch", check("#home-internet", true), true],
      ["Open Yeb's browser", click("#open-browser"), true],
      ["Pause for an hour", click("#pause"), true],
      ["Yeb's browser switch", check("#browser", false), false],
      ["Commands switch", check("#commands", false), false],
      ["Add a folder…", click("#home-add-folder"), false],
      ["Screen switch", check("#screen", true), false],
    ];
    for (const [name, act, stays] of rows) {
      await showError();
      await act(rig.page);
      await rig.settled();
      assert.equal(await shown(), stays, name);
      await rig.page.evaluate(() => window.__rig.emit("show-view", "home"));
    }
    await rig.close();
  });
});

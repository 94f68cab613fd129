// The settings page's start, the host's events, the screen view's timer and the tester clicks.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { stateView, useBrowser } from "./rig.mjs";

const env = useBrowser();
const unpaired = stateView({ paired: false, boxName: null, state: "unpaired" });
const VIEWS = ["pair", "home", "unlink", "activity", "commands", "screen"];
const count = async (rig, name) => (await rig.calls()).filter((c) => c.name === name).length;

describe("start and the pair view", () => {
  test("a linked computer starts on home, an unlinked one on pair", async () => {
    for (const [state, view] of [[stateView(), "home"], [unpaired, "pair"]]) {
      const rig = await env.open({ state });
      assert.deepEqual(await rig.visibleView(), [view]);
      await rig.close();
    }
  });

  test("every view stays hidden until the first answer, and the status reads Loading…", async () => {
    const rig = await env.open({ state: stateView(), hold: ["get_state"] });
    assert.deepEqual(await rig.visibleView(), []);
    assert.equal(await rig.text("#status"), "Loading…");
    await rig.settle("get_state", { value: stateView() });
    await rig.settled();
    assert.deepEqual(await rig.visibleView(), ["home"]);
    await rig.close();
  });

  test("a redraw moves to pair when unlinked and back home once linked", async () => {
    const rig = await env.open({ state: stateView() });
    await rig.page.click("#open-activity");
    await rig.setState(unpaired);
    await rig.emit("changed", null);
    await rig.settled();
    assert.deepEqual(await rig.visibleView(), ["pair"]);
    await rig.setState(stateView());
    await rig.emit("changed", null);
    await rig.settled();
    assert.deepEqual(await rig.visibleView(), ["home"]);
    await rig.close();
  });
});

describe("events", () => {
  test('"changed" redraws, and reloads the activity list only while it is shown', async () => {
    const rig = await env.open({ state: stateView(), results: { activity: [] } });
    await rig.setState(stateView({ boxName: "Bob's box" }));
    await rig.emit("changed", null);
    await rig.settled();
    assert.equal(await rig.text("#status"), "Connected to Bob's box");
    assert.equal(await count(rig, "activity"), 0);

    await rig.page.click("#open-activity");
    await rig.settled();
    await rig.result("activity", [{ at: "2026-01-01T00:00:00Z", kind: "paused", untilMs: null }]);
    await rig.emit("changed", null);
    await rig.settled();
    assert.equal(await count(rig, "activity"), 2);
    assert.match(await rig.text("#activity-list"), /Resumed/);
    await rig.close();
  });

  test('"show-view" shows the named view alone; an unknown name hides all six', async () => {
    const rig = await env.open({ state: stateView(), results: { activity: [] } });
    for (const name of VIEWS.filter((v) => v !== "pair")) {
      await rig.emit("show-view", name);
      await rig.settled();
      assert.deepEqual(await rig.visibleView(), [name], name);
    }
    assert.equal(await count(rig, "activity"), 1, "showing activity loads it");
    for (const name of ["settings", "__proto__", "", "Home"]) {
      await rig.emit("show-view", name);
      assert.deepEqual(await rig.visibleView(), [], JSON.stringify(name));
    }
    await rig.close();
  });

  test('"error" puts its text into the home error paragraph', async () => {
    const rig = await env.open({ state: stateView() });
    await rig.emit("error", "Couldn't start Yeb's browser: not found");
    assert.equal(await rig.text("#home-error"), "Couldn't start Yeb's browser: not found");
    await rig.close();
  });

  for (const [event, payload] of [["paired", null], ["pair-error", "the code expired"]]) {
    test(`"${event}" hides the code and brings back Zoza this computer`, async () => {
      const rig = await env.open({ state: unpaired, results: { start_pairing: { userCode: "ABCD-EFGH", verificationUri: "x", expiresIn: 600 } } });
      await rig.page.click("#pair-start");
      await rig.page.locator("#code-area").waitFor();
      await rig.emit(event, payload);
      await rig.settled();
      assert.equal(await rig.page.locator("#code-area").evaluate((e) => e.hidden), true);
      assert.equal(await rig.page.locator("#pair-start").evaluate((e) => e.hidden), false);
      if (event === "paired") {
        assert.deepEqual(await rig.visibleView(), ["home"]);
      } else {
        assert.deepEqual(await rig.visibleView(), ["pair"]);
        assert.equal(await rig.text("#pair-error"), "the code expired");
      }
      await rig.close();
    });
  }
});

describe("the screen view's timer", () => {
  test("redraws every 2 s on the screen view and never elsewhere", async () => {
    const rig = await env.open({ state: stateView(), clock: Date.parse("2026-06-01T12:00:00Z"), results: { activity: [] } });
    const redraws = async (ms) => {
      const before = await count(rig, "get_state");
      await rig.page.clock.runFor(ms);
      await rig.settled();
      return (await count(rig, "get_state")) - before;
    };
    assert.equal(await redraws(10000), 0, "home");
    await rig.page.click("#screen");
    assert.equal(await redraws(2000), 1, "screen, one tick");
    assert.equal(await redraws(6000), 3, "screen, three ticks");
    // The marks of a permission granted outside the app show within one tick.
    await rig.setState(stateView({ screen: { os: "macos", permissions: { applies: true, screenRecording: true } } }));
    await redraws(2000);
    assert.equal(await rig.page.locator("#perm-screen-mark").textContent(), "✅");
    for (const leave of ["#screen-back", "#open-activity", "#activity-back", "#open-unlink"]) await rig.page.click(leave);
    assert.equal(await redraws(10000), 0, "unlink");
    await rig.close();
  });
});

describe("the tester setting", () => {
  const planes = [
    { label: "Vantrel", url: "https://app.vantrel.com" },
    { label: "Staging", url: "https://staging.vantrel.com/" },
    { label: "Local", url: "http://127.0.0.1:8080" },
  ];
  const clicks = async (rig, n) => { for (let i = 0; i < n; i++) await rig.page.click("#title"); await rig.settled(); };
  // Clicks the title n times, then checks how many times the planes were asked for in all.
  const clicksAsk = async (rig, n, asked, why) => {
    await clicks(rig, n);
    assert.equal(await count(rig, "control_planes"), asked, why);
  };

  test("the fifth click while unlinked fills the selector and opens the card", async () => {
    const rig = await env.open({ state: stateView({ paired: false, boxName: null, state: "unpaired", controlPlane: "https://staging.vantrel.com/" }),
      results: { control_planes: planes } });
    await clicksAsk(rig, 4, 0, "four clicks");
    assert.equal(await rig.page.isHidden("#tester-card"), true);
    await clicksAsk(rig, 1, 1, "the fifth click");
    assert.equal(await rig.page.isVisible("#tester-card"), true);
    const options = await rig.page.$$eval("#control-plane option", (os) => os.map((o) => [o.value, o.textContent, o.selected]));
    assert.deepEqual(options, [
      ["https://app.vantrel.com", "Vantrel (app.vantrel.com)", false],
      ["https://staging.vantrel.com/", "Staging (staging.vantrel.com)", true],
      ["http://127.0.0.1:8080", "Local (127.0.0.1:8080)", false],
    ]);
    await clicksAsk(rig, 4, 1, "the count started again from 0");
    await clicksAsk(rig, 1, 2, "the fifth click again");
    await rig.close();
  });

  test("clicks while linked do nothing and aren't counted later", async () => {
    const rig = await env.open({ state: stateView(), results: { control_planes: planes } });
    await clicksAsk(rig, 7, 0, "linked");
    await rig.setState(stateView({ paired: false, boxName: null, state: "unpaired" }));
    await rig.emit("changed", null);
    await rig.settled();
    await clicksAsk(rig, 4, 0, "the linked clicks weren't counted");
    await clicksAsk(rig, 1, 1, "the fifth click while unlinked");
    await rig.close();
  });

  test("a successful switch clears the pair error and redraws", async () => {
    const rig = await env.open({ state: unpaired, results: { control_planes: planes } });
    await rig.emit("pair-error", "old error");
    await clicks(rig, 5);
    await rig.clearCalls();
    await rig.page.selectOption("#control-plane", "http://127.0.0.1:8080");
    await rig.settled();
    assert.equal(await rig.page.isHidden("#pair-error"), true);
    assert.deepEqual((await rig.calls()).map((c) => c.name), ["set_control_plane", "get_state"]);
    await rig.close();
  });
});

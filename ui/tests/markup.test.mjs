// Text from the box, the control plane or the disk is shown as text: markup in any of it stays
// literal, makes no element and runs nothing.
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";

import { stateView, uiDir, useBrowser } from "./rig.mjs";

const env = useBrowser();

const IMG = `<img src=x onerror="window.marn.invoke('unlink')">`;
const BOLD = "<b>x</b>";
const PRE = "</pre><img src=x onerror=window.marn.invoke('unlink')>";
const PAYLOADS = [IMG, BOLD, PRE];

// Nothing of the payloads became an element, and nothing but the expected calls went out.
async function assertInert(rig, where) {
  const made = await rig.page.evaluate(() =>
    document.querySelectorAll("b, img[src='x'], body img:not(.shot):not([src='vantrel-logo.svg'])").length);
  assert.equal(made, 0, `${where}: no element made`);
  const names = (await rig.calls()).map((c) => c.name);
  assert.ok(!names.includes("unlink"), `${where}: nothing invoked`);
  assert.deepEqual(await rig.violations(), [], `${where}: no blocked script`);
}

function markedState(p) {
  return stateView({
    boxName: `box ${p}`,
    state: "connecting",
    detail: `detail ${p}`,
    browserName: p,
    commands: true,
    folders: [{ path: `/w/${p}`, ask: "once", approved: [`command: ${p}`, p], missing: true }],
    running: [{ id: 1, command: `run ${p}`, cwd: `/w/${p}`, by: `session:${p}`, startedMs: 1 },
      { id: 2, command: p, cwd: p, by: p, startedMs: 2 }],
    approvals: [{ id: 1, kind: p, title: `title ${p}`, detail: `detail ${p}`, by: p, folder: p, note: `note ${p}`, askedAtMs: 1 }],
    controlPlane: `https://example.com/${p}`,
    update: { phase: "ready", version: `1.0 ${p}`, error: null },
    screen: { on: true, available: false, reason: `reason ${p}`, session: `Session ${p}`, os: p },
  });
}

function markedActivity(p) {
  const at = "2026-01-01T00:00:00Z";
  return [
    { at: p, kind: "proxy", host: p, port: p },
    { at, kind: "refused", host: p, port: 1, reason: p },
    { at, kind: "connected", boxName: p },
    { at, kind: "disconnected", reason: p },
    { at, kind: "tier_changed", tier: p, on: true },
    { at, kind: "approval", what: p, by: `session:${p}`, allowed: true },
    { at, kind: "folder", action: p, path: p, ask: p },
    { at, kind: "unlinked", by: p },
    { at, kind: "screen", action: p, by: p, detail: p, image: p },
    { at, kind: "command", action: "started", command: p, cwd: `/w/${p}`, by: p },
    { at, kind: "command", action: "refused", command: p, by: p, detail: p },
    { at, kind: "file", action: "pull", path: p, by: p, bytes: 1 },
    { at, kind: "browser", action: "open", url: p },
    { at, kind: "browser", action: "refused", detail: p },
    { at, kind: "browser", action: p },
    { at, kind: p },
  ];
}

describe("markup in box-originated text", () => {
  for (const p of PAYLOADS) {
    test(`state, activity and messages with ${p}`, async () => {
      const rig = await env.open({
        state: markedState(p),
        results: {
          activity: markedActivity(p),
          control_planes: [{ label: p, url: `https://example.com/${p}` }],
          start_pairing: { userCode: p, verificationUri: p, expiresIn: 600 },
        },
        rejects: { screen_image: p, set_browser: p, add_folder: p },
      });
      const body = () => rig.page.locator("body").textContent();

      // Home, with the cards above it.
      assert.deepEqual(await rig.visibleView(), ["home"]);
      let text = await body();
      for (const want of [`Connecting to box ${p}…`, `detail ${p}`, `/w/${p} (missing)`, `Allowed so far: ${p}, ${p}`,
        `title ${p}`, `note ${p}`, `run ${p} in `, `1.0 ${p}`, `reason ${p}`, `${p} in `]) {
        assert.ok(text.includes(want), `shows ${want}`);
      }
      assert.equal(await rig.page.locator("#approvals pre").textContent(), `detail ${p}`);
      await assertInert(rig, "home");

      // Rejection texts in the home error paragraph.
      await rig.page.click("#browser");
      await rig.settled();
      assert.equal(await rig.text("#home-error"), p);
      await rig.emit("error", p);
      assert.equal(await rig.page.locator("#home-error").textContent(), p);
      await assertInert(rig, "home error");

      // The commands view's list and error.
      await rig.emit("show-view", "commands");
      await rig.page.click("#cmd-add-folder");
      await rig.settled();
      assert.equal(await rig.page.locator("#commands-error").textContent(), p);
      await assertInert(rig, "commands");

      // The unlink question names the box.
      await rig.emit("show-view", "unlink");
      assert.equal(await rig.page.locator("#unlink-box").textContent(), `box ${p}`);

      // Activity lines, and a screenshot's error in its button.
      await rig.emit("show-view", "activity");
      await rig.page.locator("#activity-list li").nth(15).waitFor();
      text = await rig.page.locator("#activity-list").textContent();
      for (const want of [`Visited ${p}:${p}`, `Refused ${p}:1: ${p}`, `Connected to ${p}`, `Disconnected (${p})`,
        `${p} turned on`, `You allowed: ${p} (Session ${p})`, `Folder ${p}: ${p} (${p})`, `Unlinked (by the ${p})`,
        `Your box: ${p}: ${p}`, `Your box ran: ${p} in `, `Refused Your box: ${p} (${p})`,
        `Your box copied to the box: ${p} (1 KB)`, `Yeb opened a tab: ${p}`, `Refused: ${p}`, `Yeb's browser: ${p}`]) {
        assert.ok(text.includes(want), `shows ${want}`);
      }
      await rig.page.click("#activity-list button");
      await rig.settled();
      assert.equal(await rig.page.locator("#activity-list button").textContent(), p);
      await assertInert(rig, "activity");

      // Unlinked: the pair view, the code, the tester card and the pair error.
      await rig.setState(stateView({ paired: false, boxName: null, state: "unpaired", controlPlane: `https://example.com/${p}` }));
      await rig.emit("changed", null);
      await rig.settled();
      await rig.page.click("#pair-start");
      await rig.settled();
      assert.equal(await rig.page.locator("#code").textContent(), p);
      for (let i = 0; i < 5; i++) await rig.page.click("#title");
      await rig.settled();
      assert.equal(await rig.page.locator("#control-plane option").textContent(), `${p} (example.com)`);
      await rig.emit("pair-error", p);
      assert.equal(await rig.page.locator("#pair-error").textContent(), p);
      await assertInert(rig, "pair");
      await rig.close();
    });
  }

  test("the bar's texts", async () => {
    for (const p of PAYLOADS) {
      const rig = await env.open({ path: "overlay.html#pill", results: { screen_pill: ["active", p, p, p] } });
      await rig.page.locator("#pill").waitFor();
      assert.equal(await rig.page.locator("#pill-text").textContent(), p);
      assert.equal(await rig.page.locator("#pill-text").getAttribute("title"), p);
      assert.equal(await rig.page.locator("#pill-sub").textContent(), p);
      await assertInert(rig, "bar");
      await rig.close();
    }
  });
});

describe("the sources", () => {
  const files = readdirSync(uiDir).filter((f) => /\.(html|js|css|svg)$/.test(f));

  test("no script runs from markup or a string anywhere in ui/", () => {
    const banned = /\b(innerHTML|outerHTML|insertAdjacentHTML|document\.write(ln)?|eval|setHTMLUnsafe)\b|new\s+Function\s*\(/;
    for (const f of files) {
      const text = readFileSync(path.join(uiDir, f), "utf8");
      assert.doesNotMatch(text, banned, f);
      assert.doesNotMatch(text, /javascript:/i, f);
    }
  });

  test("the pages hold no inline script and no on* attribute", () => {
    for (const f of files.filter((x) => x.endsWith(".html") || x.endsWith(".svg"))) {
      const text = readFileSync(path.join(uiDir, f), "utf8");
      for (const tag of text.match(/<script\b[^>]*>/gi) || []) assert.match(tag, /\ssrc=/, `${f}: ${tag}`);
      assert.doesNotMatch(text, /<script\b[^>]*>[^<\s]/i, `${f}: inline script`);
      assert.doesNotMatch(text, /<[^>]*\son[a-z]+\s*=/i, `${f}: on* attribute`);
    }
  });

  test("the served policy blocks an inline handler, so a violation would show", async () => {
    const rig = await env.open({ state: stateView() });
    await rig.page.evaluate(() => {
      const img = document.createElement("img");
      img.setAttribute("onerror", "window.marn.invoke('unlink')");
      img.src = "x";
      document.body.append(img);
    });
    await rig.page.waitForFunction(() => window.__rig.violations.length > 0);
    assert.ok(!(await rig.calls()).some((c) => c.name === "unlink"));
    await rig.close();
  });

  test("both pages load under the policy without a violation", async () => {
    for (const page of ["index.html", "overlay.html#pill", "overlay.html#border"]) {
      const rig = await env.open({ path: page, state: stateView(), results: { screen_pill: ["active", "a", "b", "c"] } });
      await rig.settled();
      assert.deepEqual(await rig.violations(), [], page);
      assert.deepEqual(rig.errors.map(String), [], page);
      await rig.close();
    }
  });
});

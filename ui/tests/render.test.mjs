// What the settings page draws from get_state and from the activity log.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { stateView, useBrowser } from "./rig.mjs";

const env = useBrowser();
const NOW = Date.parse("2026-06-01T12:00:00Z");

// Redraws the open page from a new state, as the host's "changed" event makes it.
async function redraw(rig, state) {
  await rig.setState(state);
  await rig.emit("changed", null);
  await rig.settled();
}

// Hidden by itself or by a part of its view; the view's own visibility doesn't count here.
const hidden = (rig, selector) => rig.page.locator(selector).evaluate((e) => {
  for (let n = e; n && !n.classList.contains("view") && n !== document.body; n = n.parentElement) {
    if (n.hidden) return true;
  }
  return false;
});

describe("status line", () => {
  const approval = { id: 1, kind: "command", title: "Run make?", detail: "make", by: "yeb", folder: null, note: null, askedAtMs: 1 };
  const running = [{ id: 1, command: "make", cwd: "/w/game", by: "yeb", startedMs: 1 }];
  const rows = [
    ["not linked", { paired: false, boxName: null, state: "unpaired", pausedUntil: NOW + 60000 }, "Not linked to a box yet"],
    ["paused, a part of a minute counts", { pausedUntil: NOW + 90000 }, "Paused for 2 more min"],
    ["paused, exactly a minute", { pausedUntil: NOW + 60000 }, "Paused for 1 more min"],
    ["paused, a second left", { pausedUntil: NOW + 1000, approvals: [approval] }, "Paused for 1 more min"],
    ["an approval wins over the rest", {
      approvals: [approval], running, browserInUse: true, activeStreams: 3,
      screen: { session: "Yeb", pausedByPerson: true, waiting: true },
    }, "Connected to Ada's box · Yeb is asking you something"],
    ["person has the screen, a request waits", { running, screen: { session: "Yeb", pausedByPerson: true, waiting: true } },
      "Connected to Ada's box · you have control of the screen; Yeb is waiting"],
    ["person has the screen", { screen: { session: "Session abc", pausedByPerson: true, waiting: false } },
      "Connected to Ada's box · you have control of the screen"],
    ["a session uses the screen", { running, screen: { session: "Session abc" } }, "Connected to Ada's box · Session abc is using your screen"],
    ["a command runs", { running, browserInUse: true }, "Connected to Ada's box · Yeb is running a command"],
    ["the browser is in use", { browserInUse: true, activeStreams: 1 }, "Connected to Ada's box · Yeb is using your browser"],
    ["streams open", { activeStreams: 2 }, "Connected to Ada's box · Yeb is using it"],
    ["connected, idle", {}, "Connected to Ada's box"],
    ["connected without a box name", { boxName: null }, "Connected to "],
    ["connecting", { state: "connecting", detail: "timed out", running }, "Connecting to Ada's box…"],
    ["connecting without a box name", { state: "connecting", boxName: null }, "Connecting to …"],
    ["revoked", { state: "revoked" }, "This computer was unlinked from your box"],
    ["stopped", { state: "stopped", approvals: [approval] }, "Stopped"],
    ["a word the page doesn't know", { state: "unpaired" }, "Stopped"],
  ];
  test("each row of the status table, the first match winning", async () => {
    const rig = await env.open({ state: stateView(), clock: NOW });
    for (const [name, over, want] of rows) {
      await redraw(rig, stateView(over));
      assert.equal(await rig.page.locator("#status").textContent(), want, name);
    }
    await rig.close();
  });
});

describe("activity lines", () => {
  const at = "2026-03-01T23:30:00.000Z";
  const rows = [
    [{ kind: "proxy", host: "example.com", port: 443, bytesDown: 1536 }, "Visited example.com:443 (2 KB)"],
    [{ kind: "proxy", host: "example.com", port: 80 }, "Visited example.com:80 (0 KB)"],
    [{ kind: "refused", host: "10.0.0.1", port: 22, reason: "private address" }, "Refused 10.0.0.1:22: private address"],
    [{ kind: "connected", boxName: "Ada's box" }, "Connected to Ada's box"],
    [{ kind: "disconnected", reason: "network down" }, "Disconnected (network down)"],
    [{ kind: "paired", boxName: "Ada's box" }, "Linked to Ada's box"],
    [{ kind: "tier_changed", tier: "homeInternet", on: true }, "Home internet turned on"],
    [{ kind: "tier_changed", tier: "browser", on: false }, "Yeb's browser turned off"],
    [{ kind: "tier_changed", tier: "commands", on: true }, "Commands and files turned on"],
    [{ kind: "tier_changed", tier: "screen", on: false }, "Screen control turned off"],
    [{ kind: "tier_changed", tier: "constructor", on: true }, "constructor turned on"],
    [{ kind: "approval", what: "make", by: "yeb", allowed: true }, "You allowed: make (Yeb)"],
    [{ kind: "approval", what: "rm -rf build", by: "session:abc", allowed: false }, "You didn't allow: rm -rf build (Session abc)"],
    [{ kind: "approval", what: "x", allowed: true }, "You allowed: x (Your box)"],
    [{ kind: "folder", action: "added", path: "/w/game", ask: "once" }, "Folder added: /w/game (Ask once per program)"],
    [{ kind: "folder", action: "changed", path: "/w/game", ask: "sometimes" }, "Folder changed: /w/game (sometimes)"],
    [{ kind: "folder", action: "removed", path: "/w/game", ask: "" }, "Folder removed: /w/game"],
    [{ kind: "folder", action: "removed", path: "/w/game" }, "Folder removed: /w/game"],
    [{ kind: "paused", untilMs: 1780000000000 }, "Paused"],
    [{ kind: "paused", untilMs: null }, "Resumed"],
    [{ kind: "unlinked", by: "box" }, "Unlinked (by the box)"],
    [{ kind: "mystery_kind", x: 1 }, "mystery_kind"],
    // screen
    [{ kind: "screen", action: "session_started", by: "yeb" }, "Yeb started using your screen"],
    [{ kind: "screen", action: "session_started", by: "session:abc", detail: "asked first" }, "Session abc started using your screen: asked first"],
    [{ kind: "screen", action: "session_ended", by: "yeb", detail: "stopped by you" }, "Screen control ended: stopped by you"],
    [{ kind: "screen", action: "paused", by: "yeb", detail: "you took over (mouse or keyboard)" }, "You took over; Yeb waited for you"],
    [{ kind: "screen", action: "resumed", by: "yeb" }, "Control back to Yeb"],
    [{ kind: "screen", action: "handed_over", by: "yeb", detail: "fill in the form" }, "Yeb handed you control: fill in the form"],
    [{ kind: "screen", action: "interrupted", by: "box" }, "Your box was interrupted when you took over"],
    [{ kind: "screen", action: "refused", by: "yeb", detail: "screen control is off" }, "Refused Yeb: screen control is off"],
    [{ kind: "screen", action: "setting", by: "yeb", detail: "ask turned off" }, "Screen control: ask turned off"],
    [{ kind: "screen", action: "screenshot", by: "yeb" }, "Yeb took a screenshot"],
    [{ kind: "screen", action: "left_click_at_point", by: "yeb", detail: "(3, 4)" }, "Yeb: left click at point: (3, 4)"],
    // command
    [{ kind: "command", action: "started", command: "make test", cwd: "/home/ada/game/", by: "yeb" }, "Yeb ran: make test in game"],
    [{ kind: "command", action: "started", command: "dir", cwd: "C:\\work\\tools", by: "session:s1" }, "Session s1 ran: dir in tools"],
    [{ kind: "command", action: "started", command: "ls", by: "box" }, "Your box ran: ls"],
    [{ kind: "command", action: "finished", command: "make", by: "yeb", exitCode: 2, ms: 2600, detail: "killed" }, "Finished (exit 2, 3s): make · killed"],
    [{ kind: "command", action: "finished", command: "make", by: "yeb" }, "Finished (exit ?, 0s): make"],
    [{ kind: "command", action: "stopped", command: "make", by: "yeb" }, "Stopped: make"],
    [{ kind: "command", action: "stopped", command: "make", by: "yeb", detail: "by you" }, "Stopped: make · by you"],
    [{ kind: "command", action: "refused", command: "", by: "yeb", detail: "outside the folders" }, "Refused Yeb: a command (outside the folders)"],
    [{ kind: "command", action: "refused", command: "curl x", by: "box" }, "Refused Your box: curl x ()"],
    [{ kind: "command", action: "queued", command: "make", by: "yeb" }, "Command queued: make"],
    // file
    [{ kind: "file", action: "pull", path: "/w/a.txt", by: "yeb", bytes: 100 }, "Yeb copied to the box: /w/a.txt (1 KB)"],
    [{ kind: "file", action: "push", path: "/w/b.bin", by: "session:abc", bytes: 5 * 1024 * 1024 }, "Session abc copied here: /w/b.bin (5120 KB)"],
    [{ kind: "file", action: "push", path: "/w/c", by: "yeb", bytes: null }, "Yeb copied here: /w/c"],
    [{ kind: "file", action: "list", path: "/w", by: "yeb", bytes: null }, "Yeb listed /w"],
    [{ kind: "file", action: "delete", path: "/w/old", by: "box", bytes: null }, "Your box deleted /w/old"],
    [{ kind: "file", action: "refused", path: "/etc/passwd", by: "yeb", bytes: null, detail: "outside the folders" }, "Refused Yeb: /etc/passwd (outside the folders)"],
    [{ kind: "file", action: "stat", path: "/w", by: "yeb", bytes: null }, "File stat: /w"],
    // browser
    [{ kind: "browser", action: "connected" }, "Yeb started using your browser"],
    [{ kind: "browser", action: "disconnected" }, "Yeb stopped using your browser"],
    [{ kind: "browser", action: "disconnected", detail: "box went away" }, "Yeb stopped using your browser (box went away)"],
    [{ kind: "browser", action: "open", url: "https://example.com/" }, "Yeb opened a tab: https://example.com/"],
    [{ kind: "browser", action: "open", url: "about:blank" }, "Yeb opened a tab"],
    [{ kind: "browser", action: "open" }, "Yeb opened a tab"],
    [{ kind: "browser", action: "navigate", url: "https://example.com/a" }, "Yeb went to https://example.com/a"],
    [{ kind: "browser", action: "navigate" }, "Yeb went to "],
    [{ kind: "browser", action: "page", url: "https://example.com/b" }, "Page loaded: https://example.com/b"],
    [{ kind: "browser", action: "click" }, "Yeb clicked"],
    [{ kind: "browser", action: "type", detail: "5 characters" }, "Yeb typed 5 characters"],
    [{ kind: "browser", action: "type" }, "Yeb typed "],
    [{ kind: "browser", action: "screenshot" }, "Yeb took a screenshot of a page"],
    [{ kind: "browser", action: "refused", url: "file:///etc", detail: "file: pages can't be opened" }, "Refused: file: pages can't be opened"],
    [{ kind: "browser", action: "refused", url: "file:///etc" }, "Refused: file:///etc"],
    [{ kind: "browser", action: "forgotten" }, "Yeb's browser profile deleted"],
    [{ kind: "browser", action: "scroll" }, "Yeb's browser: scroll"],
  ];

  test("each event kind and action reads as its line, in the log's order, with local times", async () => {
    const items = rows.map(([e]) => ({ at, ...e }));
    const rig = await env.open({ state: stateView(), results: { activity: items }, timezoneId: "Asia/Tokyo" });
    await rig.page.click("#open-activity");
    await rig.page.locator("#activity-list li").nth(rows.length - 1).waitFor();
    const lines = await rig.page.$$eval("#activity-list li", (lis) =>
      lis.map((li) => ({ when: li.querySelector(".when").textContent, what: li.childNodes[2].textContent })));
    assert.deepEqual(lines.map((l) => l.what), rows.map(([, want]) => want));
    // 23:30 UTC is 08:30 the next day in Tokyo.
    for (const l of lines) assert.match(l.when, /02\/03\/2026.*08:30:00/);
    assert.deepEqual((await rig.commands()).filter((c) => c.name === "activity"), [{ name: "activity", args: { n: 200 } }]);
    await rig.close();
  });

  test("an empty log shows one line", async () => {
    const rig = await env.open({ state: stateView(), results: { activity: [] } });
    await rig.page.click("#open-activity");
    await rig.settled();
    assert.deepEqual(await rig.page.$$eval("#activity-list li", (l) => l.map((x) => x.textContent)), ["Nothing yet."]);
    await rig.close();
  });

  test("View screenshot swaps for the image, or for its error in a disabled button", async () => {
    const png = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
    const items = [
      { at, kind: "screen", action: "screenshot", by: "yeb", image: "shot-1.png" },
      { at, kind: "screen", action: "screenshot", by: "yeb", image: "shot-2.png" },
      { at, kind: "screen", action: "screenshot", by: "yeb" },
    ];
    const rig = await env.open({ state: stateView(), results: { activity: items, screen_image: png } });
    await rig.page.click("#open-activity");
    const buttons = rig.page.locator("#activity-list li button");
    await buttons.first().waitFor();
    assert.equal(await buttons.count(), 2, "a line without an image has no button");
    await buttons.first().click();
    await rig.page.locator("#activity-list li img.shot").waitFor();
    assert.equal(await rig.page.locator("#activity-list li").first().locator("img").getAttribute("src"), png);

    await rig.reject("screen_image", "that screenshot is gone (they're kept for 24 hours)");
    const second = rig.page.locator("#activity-list li").nth(1).locator("button");
    await second.click();
    await rig.settled();
    assert.equal(await second.textContent(), "that screenshot is gone (they're kept for 24 hours)");
    assert.equal(await second.isDisabled(), true);
    assert.deepEqual((await rig.commands()).filter((c) => c.name === "screen_image").map((c) => c.args),
      [{ name: "shot-1.png" }, { name: "shot-2.png" }]);
    await rig.close();
  });
});

describe("home view", () => {
  test("the browser switch, its note, buttons and badge follow the state", async () => {
    const rows = [
      [{ browser: false, browserName: null }, { disabled: true, needs: true, actions: false, badge: false }],
      [{ browser: true, browserName: null }, { disabled: false, needs: false, actions: true, badge: false }],
      [{ browser: false, browserName: "Chromium" }, { disabled: false, needs: false, actions: false, badge: false }],
      [{ browser: true, browserName: "Chromium", browserInUse: true }, { disabled: false, needs: false, actions: true, badge: true }],
    ];
    const rig = await env.open({ state: stateView() });
    for (const [over, want] of rows) {
      await redraw(rig, stateView(over));
      const got = {
        disabled: await rig.page.isDisabled("#browser"),
        needs: !(await hidden(rig, "#browser-needs")),
        actions: !(await hidden(rig, "#browser-actions")),
        badge: !(await hidden(rig, "#browser-badge")),
      };
      assert.deepEqual(got, want, JSON.stringify(over));
      assert.equal(await rig.page.isChecked("#browser"), over.browser);
    }
    await rig.close();
  });

  test("footer, pause, detail, unlink question and commands card follow the state", async () => {
    const rig = await env.open({ state: stateView() });
    assert.equal(await rig.text("#footer-version"), "Vantrel Marn 0.4.1");
    assert.equal(await rig.text("#footer-host"), "app.vantrel.com");
    assert.equal(await hidden(rig, "#pause"), false);
    assert.equal(await hidden(rig, "#resume"), true);
    assert.equal(await rig.page.locator("#unlink-box").textContent(), "Ada's box");
    assert.equal(await hidden(rig, "#commands-badge"), true);
    assert.equal(await hidden(rig, "#home-folders-box"), true);

    await redraw(rig, stateView({
      appVersion: "0.5.0", controlPlane: "http://127.0.0.1:8123/", pausedUntil: Date.now() + 600000,
      state: "connecting", detail: "connection refused", boxName: null, homeInternet: true, commands: true,
      running: [{ id: 1, command: "make", cwd: "/w", by: "yeb", startedMs: 1 }],
    }));
    assert.equal(await rig.text("#footer-version"), "Vantrel Marn 0.5.0");
    assert.equal(await rig.text("#footer-host"), "127.0.0.1:8123");
    assert.equal(await rig.page.locator("#open-vantrel").textContent(), "Open 127.0.0.1:8123/zoza");
    assert.equal(await hidden(rig, "#pause"), true);
    assert.equal(await hidden(rig, "#resume"), false);
    assert.equal(await rig.text("#detail"), "connection refused");
    assert.equal(await rig.page.locator("#unlink-box").textContent(), "your box");
    assert.equal(await rig.page.isChecked("#home-internet"), true);
    assert.equal(await rig.page.isChecked("#commands"), true);
    assert.equal(await hidden(rig, "#commands-badge"), false);
    assert.equal(await hidden(rig, "#home-folders-box"), false);

    // The last error of a connection is no detail once connected.
    await redraw(rig, stateView({ state: "connected", detail: "connection refused" }));
    assert.equal(await hidden(rig, "#detail"), true);
    await rig.close();
  });

  test("folders: missing ones, ask choices, approved programs without their prefix, in both lists", async () => {
    const folders = [
      { path: "/home/ada/projects/a-rather-long-folder-name/that-goes-on/and-on", ask: "once", approved: ["command: make", "cargo", "command: npm test"], missing: true },
      { path: "/w/game", ask: "every", approved: ["command: make"], missing: false },
      { path: "/w/tools", ask: "once", approved: [], missing: false },
    ];
    const rig = await env.open({ state: stateView({ commands: true, folders }) });
    for (const list of ["#home-folders", "#cmd-folders"]) {
      const items = await rig.page.$$eval(`${list} > li`, (lis) => lis.map((li) => ({
        line: li.querySelector(".folder-line").textContent,
        tooltip: li.querySelector(".folder-path").title,
        ask: li.querySelector("select").value,
        choices: [...li.querySelectorAll("option")].map((o) => `${o.value}=${o.textContent}`),
        allowed: [...li.querySelectorAll(".muted")].map((m) => m.textContent),
        remove: li.querySelector("button").textContent,
      })));
      assert.deepEqual(items.map((i) => i.line), [`${folders[0].path} (missing)`, "/w/game", "/w/tools"], list);
      assert.deepEqual(items.map((i) => i.tooltip), folders.map((f) => f.path));
      assert.deepEqual(items.map((i) => i.ask), ["once", "every", "once"]);
      assert.deepEqual(items[0].choices, ["every=Ask every time", "once=Ask once per program", "never=Never ask"]);
      assert.deepEqual(items.map((i) => i.allowed), [["Allowed so far: make, cargo, npm test"], [], []]);
      assert.deepEqual(items.map((i) => i.remove), ["Remove", "Remove", "Remove"]);
    }
    assert.equal(await rig.page.isDisabled("#commands-on"), false);

    await redraw(rig, stateView({ commands: true, folders: [] }));
    for (const list of ["#home-folders", "#cmd-folders"]) {
      assert.deepEqual(await rig.page.$$eval(`${list} > li`, (l) => l.map((x) => x.textContent)),
        ["No folders yet. Yeb can't run anything until you add one."]);
    }
    assert.equal(await rig.page.isDisabled("#commands-on"), true);
    await rig.close();
  });
});

describe("screen control", () => {
  const rows = [
    ["unsupported and off", { unsupported: "screen control needs an X11 session (this is Wayland)" },
      { toggle: [false, true], on: [true, true], off: false, problem: "screen control needs an X11 session (this is Wayland)", settings: false }],
    ["unsupported but on: can still be switched off", { on: true, unsupported: "Wayland", available: false, reason: "r" },
      { toggle: [true, false], on: [false, true], off: true, problem: "Wayland", settings: true }],
    ["on but unavailable", { on: true, available: false, reason: "no display" },
      { toggle: [true, false], on: [false, false], off: true, problem: "no display", settings: true }],
    ["off and unavailable: no problem shown", { available: false, reason: "no display" },
      { toggle: [false, false], on: [true, false], off: false, problem: null, settings: false }],
    ["on and fine", { on: true },
      { toggle: [true, false], on: [false, false], off: true, problem: null, settings: true }],
  ];
  test("switch, Turn on / Turn off, problem and Settings… by state", async () => {
    const rig = await env.open({ state: stateView() });
    for (const [name, screen, want] of rows) {
      await redraw(rig, stateView({ screen }));
      const got = {
        toggle: [await rig.page.isChecked("#screen"), await rig.page.isDisabled("#screen")],
        on: [!(await hidden(rig, "#screen-on")), await rig.page.isDisabled("#screen-on")],
        off: !(await hidden(rig, "#screen-off")),
        problem: (await hidden(rig, "#screen-problem")) ? null : await rig.page.locator("#screen-problem").textContent(),
        settings: !(await hidden(rig, "#screen-settings")),
      };
      assert.deepEqual(got, want, name);
    }
    await rig.close();
  });

  test("badge, hot key text, Windows note, permission card, ask and hand-back", async () => {
    const rig = await env.open({ state: stateView() });
    const look = async () => ({
      badge: (await hidden(rig, "#screen-badge")) ? null : await rig.page.locator("#screen-badge").textContent(),
      keys: await rig.page.locator("#hotkey-text").textContent(),
      windows: !(await hidden(rig, "#windows-note")),
      perms: !(await hidden(rig, "#perm-card")),
      reset: !(await hidden(rig, "#perm-reset")),
      marks: [await rig.page.locator("#perm-screen-mark").textContent(), await rig.page.locator("#perm-access-mark").textContent()],
      ask: await rig.page.isChecked("#screen-ask"),
      handBack: await rig.page.$eval("#hand-back", (s) => [s.selectedIndex, s.value]),
    });
    const rows = [
      ["linux, idle", {}, { badge: null, keys: "Ctrl+Alt+Shift+S", windows: false, perms: false, reset: false, marks: ["⚠️", "⚠️"], ask: true, handBack: [0, "0"] }],
      ["in use, hand back after 30 s", { session: "Yeb", ask: false, autoHandBackSecs: 30 },
        { badge: "In use", keys: "Ctrl+Alt+Shift+S", windows: false, perms: false, reset: false, marks: ["⚠️", "⚠️"], ask: false, handBack: [2, "30"] }],
      ["person has control, a value off the list", { session: "Yeb", pausedByPerson: true, autoHandBackSecs: 45 },
        { badge: "You have control", keys: "Ctrl+Alt+Shift+S", windows: false, perms: false, reset: false, marks: ["⚠️", "⚠️"], ask: true, handBack: [-1, ""] }],
      ["macos with permissions", { os: "macos", autoHandBackSecs: 60, permissions: { applies: true, screenRecording: true, accessibility: false, resetByUpdate: true } },
        { badge: null, keys: "⌘⌥⇧S", windows: false, perms: true, reset: true, marks: ["✅", "⚠️"], ask: true, handBack: [3, "60"] }],
      ["windows", { os: "windows", autoHandBackSecs: 10 },
        { badge: null, keys: "Ctrl+Alt+Shift+S", windows: true, perms: false, reset: false, marks: ["⚠️", "⚠️"], ask: true, handBack: [1, "10"] }],
    ];
    for (const [name, screen, want] of rows) {
      await redraw(rig, stateView({ screen }));
      assert.deepEqual(await look(), want, name);
    }
    await rig.close();
  });
});

describe("cards above the views", () => {
  test("approval cards in list order, with their kind's warning, note and buttons", async () => {
    const approvals = [
      { id: 7, kind: "screen", title: "Yeb wants to use your screen", detail: "to test the game", by: "yeb", folder: null, note: "asked by Yeb", askedAtMs: 1 },
      { id: 9, kind: "outside", title: "Copy a file from outside?", detail: "/etc/hosts\nline two", by: "yeb", folder: null, note: null, askedAtMs: 2 },
      { id: 11, kind: "command", title: "Run a new program?", detail: "cargo build", by: "yeb", folder: "/w", note: "", askedAtMs: 3 },
    ];
    const rig = await env.open({ state: stateView({ approvals }) });
    const cards = await rig.page.$$eval("#approvals > .approval", (cs) => cs.map((c) => ({
      title: c.querySelector("strong").textContent,
      detail: c.querySelector("pre").textContent,
      notes: [...c.querySelectorAll("p")].map((p) => p.textContent),
      buttons: [...c.querySelectorAll("button")].map((b) => `${b.textContent}${b.classList.contains("primary") ? "*" : ""}`),
    })));
    const last = "No answer in 3 minutes counts as no.";
    assert.deepEqual(cards, [
      { title: approvals[0].title, detail: "to test the game", buttons: ["Don't allow", "Allow*"], notes: [
        "It will see your screen and use the mouse and keyboard until it's done or you press Stop. Only allow it if you're expecting it.",
        "asked by Yeb", last] },
      { title: approvals[1].title, detail: "/etc/hosts\nline two", buttons: ["Don't allow", "Allow*"], notes: [
        "This is outside the folders you allowed. Only say yes if you asked for it.", last] },
      { title: approvals[2].title, detail: "cargo build", buttons: ["Don't allow", "Allow*"], notes: [last] },
    ]);
    await rig.page.locator("#approvals > .approval").nth(0).getByText("Allow", { exact: true }).click();
    await rig.page.locator("#approvals > .approval").nth(1).getByText("Don't allow").click();
    await rig.settled();
    assert.deepEqual(await rig.commands(), [
      { name: "answer_approval", args: { id: 7, allow: true } },
      { name: "answer_approval", args: { id: 9, allow: false } },
    ]);
    await redraw(rig, stateView());
    assert.equal(await rig.page.locator("#approvals > *").count(), 0);
    await rig.close();
  });

  test("running card: who runs one command, or how many, each with its folder", async () => {
    const rig = await env.open({ state: stateView() });
    assert.equal(await hidden(rig, "#running-card"), true);
    const rows = [
      [[{ id: 1, command: "make test", cwd: "/home/ada/game/", by: "session:abc", startedMs: 1 }],
        "Session abc is running a command", ["make test in game"]],
      [[{ id: 1, command: "make", cwd: "/w/a", by: "yeb", startedMs: 1 }], "Yeb is running a command", ["make in a"]],
      [[{ id: 1, command: "ls", cwd: "/", by: "box", startedMs: 1 }, { id: 2, command: "dir", cwd: "C:\\work\\tools", by: "yeb", startedMs: 2 }],
        "2 commands running", ["ls in /", "dir in tools"]],
    ];
    for (const [running, title, lines] of rows) {
      await redraw(rig, stateView({ running }));
      assert.equal(await hidden(rig, "#running-card"), false);
      assert.equal(await rig.text("#running-title"), title);
      assert.deepEqual(await rig.page.$$eval("#running-list li", (l) => l.map((x) => x.textContent)), lines);
      assert.equal(await rig.page.locator("#running-list li code").first().textContent(), running[0].command);
    }
    await rig.close();
  });

  test("update card and status text by phase", async () => {
    const rows = [
      [{ phase: "idle", version: null, error: null }, false, {}, { card: false, check: true, status: "" }],
      [{ phase: "checking", version: null, error: null }, false, {}, { card: false, check: false, status: "Checking…" }],
      [{ phase: "downloading", version: "0.5.0", error: null }, false, {}, { card: false, check: false, status: "Downloading 0.5.0…" }],
      [{ phase: "downloading", version: null, error: null }, false, {}, { card: false, check: false, status: "Downloading update…" }],
      [{ phase: "up-to-date", version: null, error: null }, false, {}, { card: false, check: true, status: "Up to date" }],
      [{ phase: "error", version: null, error: "timed out" }, false, {}, { card: false, check: true, status: "Couldn't check: timed out" }],
      [{ phase: "error", version: null, error: null }, false, {}, { card: false, check: true, status: "" }],
      [{ phase: "ready", version: "0.5.0", error: null }, false, {}, { card: true, check: false, status: "", note: false }],
      [{ phase: "ready", version: "0.5.0", error: null }, true, {}, { card: true, check: false, status: "", note: true }],
      [{ phase: "ready", version: null, error: null }, true, {}, { card: false, check: true, status: "" }],
    ];
    const rig = await env.open({ state: stateView() });
    for (const [update, browserInUse, , want] of rows) {
      await redraw(rig, stateView({ update, browserInUse }));
      const got = {
        card: !(await hidden(rig, "#update-card")),
        check: !(await hidden(rig, "#check-updates")),
        status: await rig.page.locator("#update-status").textContent(),
      };
      if (want.note !== undefined) got.note = !(await hidden(rig, "#update-browser-note"));
      assert.deepEqual(got, want, JSON.stringify(update));
      if (got.card) assert.equal(await rig.text("#update-card .row > span"), "Update ready: Vantrel Marn 0.5.0");
    }
    await rig.close();
  });
});

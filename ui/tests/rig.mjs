// The pages' test rig: ui/ served from 127.0.0.1 with the app's content-security policy, Debian's
// chromium driven by playwright-core, and a stand-in for the shell's window.marn transport that
// answers from a state fixture, records every call, and rejects or holds calls a test names.
import { createHash } from "node:crypto";
import { existsSync, readFileSync } from "node:fs";
import { createServer } from "node:http";
import path from "node:path";
import { after, before } from "node:test";
import { fileURLToPath } from "node:url";

let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch (e) {
  throw new Error(`playwright-core isn't installed in ui/tests (run scripts/setup.sh): ${e.message}`);
}

const here = path.dirname(fileURLToPath(import.meta.url));
export const uiDir = path.resolve(here, "..");
export const sourceDir = path.resolve(uiDir, "..");

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};
// The files the app embeds, and nothing else: a page that reached for another would fail in the app.
const SERVED = ["index.html", "app.js", "style.css", "overlay.html", "overlay.js", "vantrel-logo.svg"];
// Scripts whose hashes the app adds to its policy.
const HASHED = ["overlay.js", "app.js"];

// The policy the app serves: its configured text, then script-src with the pages' script hashes.
export function appPolicy() {
  const config = readFileSync(path.join(sourceDir, "shell/context/app_config.hpp"), "utf8");
  const found = config.match(/kContentSecurityPolicy\s*=\s*((?:\s*"(?:[^"\\]|\\.)*")+)\s*;/);
  if (!found) throw new Error("kContentSecurityPolicy not found in app_config.hpp");
  const configured = [...found[1].matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => m[1]).join("");
  const hashes = HASHED.map((f) => {
    const digest = createHash("sha256").update(readFileSync(path.join(uiDir, f))).digest("base64");
    return `'sha256-${digest}'`;
  });
  return `${configured}; script-src 'self' ${hashes.join(" ")}`;
}

export async function startServer() {
  const policy = appPolicy();
  const server = createServer((req, res) => {
    const name = decodeURIComponent(new URL(req.url, "http://127.0.0.1").pathname).replace(/^\//, "");
    if (!SERVED.includes(name)) {
      res.writeHead(404, { "content-type": "text/plain" }).end("not found");
      return;
    }
    res.writeHead(200, {
      "content-type": TYPES[path.extname(name)] || "application/octet-stream",
      "content-security-policy": policy,
      "cache-control": "no-store",
    });
    res.end(readFileSync(path.join(uiDir, name)));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((r) => server.close(r)) };
}

function chromiumPath() {
  const candidates = [process.env.MARN_CHROMIUM, "/usr/bin/chromium", "/usr/lib/chromium/chromium"];
  const found = candidates.find((c) => c && existsSync(c));
  if (!found) throw new Error("Debian's chromium isn't installed (run scripts/setup.sh)");
  return found;
}

export function launchBrowser() {
  // Root can't use chromium's sandbox.
  const root = typeof process.getuid === "function" && process.getuid() === 0;
  return chromium.launch({ executablePath: chromiumPath(), headless: true, chromiumSandbox: !root });
}

// Runs in the page before its own scripts: the shell's transport with the same shape.
function standIn(fixture) {
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const rig = {
    state: fixture.state,
    results: fixture.results || {},
    rejects: fixture.rejects || {},
    hold: new Set(fixture.hold || []),
    held: [],
    calls: [],
    listeners: new Map(),
    violations: [],
    nextId: 1,
  };
  rig.emit = (name, payload) => {
    for (const l of [...rig.listeners.values()]) if (l.name === name) l.fn(clone(payload));
  };
  // Settles the oldest held call of that name with a value or a rejection text.
  rig.settle = (name, outcome) => {
    const at = rig.held.findIndex((h) => h.name === name);
    if (at < 0) throw new Error(`no held call of ${name}`);
    const [h] = rig.held.splice(at, 1);
    if (Object.hasOwn(outcome, "error")) h.reject(String(outcome.error));
    else h.resolve(clone(outcome.value));
  };
  document.addEventListener("securitypolicyviolation", (e) => {
    rig.violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  window.__rig = rig;
  window.marn = Object.freeze({
    invoke(name, args) {
      rig.calls.push({ name, args: clone(args) });
      if (Object.hasOwn(rig.rejects, name)) return Promise.reject(String(rig.rejects[name]));
      if (rig.hold.has(name)) return new Promise((resolve, reject) => rig.held.push({ name, resolve, reject }));
      if (name === "get_state") return Promise.resolve(clone(rig.state));
      return Promise.resolve(Object.hasOwn(rig.results, name) ? clone(rig.results[name]) : null);
    },
    listen(name, fn) {
      const id = rig.nextId++;
      rig.listeners.set(id, { name, fn });
      return Promise.resolve(id);
    },
    unlisten(id) {
      rig.listeners.delete(id);
    },
  });
}

// Opens a page of ui/ in a fresh context with the stand-in transport.
//   state: the get_state answer; results / rejects: answers and rejection texts by command;
//   hold: commands whose calls wait for settle(); clock: install a fake clock at that time;
//   colorScheme, timezoneId, viewport: the context's (400 x 680 unless given).
export async function openPage(browser, server, options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport || { width: 400, height: 680 },
    colorScheme: options.colorScheme || "light",
    timezoneId: options.timezoneId || "UTC",
    locale: "en-GB",
  });
  // A control that never becomes clickable fails its test quickly.
  context.setDefaultTimeout(5000);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e));
  if (options.clock !== undefined) await page.clock.install({ time: options.clock });
  await page.addInitScript(standIn, {
    state: options.state,
    results: options.results,
    rejects: options.rejects,
    hold: options.hold,
  });
  const file = options.path || "index.html";
  await page.goto(server.url + file);
  if (file === "index.html" && !(options.hold || []).includes("get_state")) {
    await page.waitForFunction(() => window.__rig.calls.some((c) => c.name === "get_state") &&
      document.getElementById("status").textContent !== "Loading…");
  }
  const rig = {
    page,
    context,
    errors,
    calls: () => page.evaluate(() => window.__rig.calls),
    // The calls other than the get_state of redraws, which a test rarely cares about.
    commands: async () => (await rig.calls()).filter((c) => c.name !== "get_state"),
    clearCalls: () => page.evaluate(() => { window.__rig.calls.length = 0; }),
    setState: (s) => page.evaluate((v) => { window.__rig.state = v; }, s),
    reject: (name, text) => page.evaluate(([n, t]) => { window.__rig.rejects[n] = t; }, [name, text]),
    result: (name, value) => page.evaluate(([n, v]) => { window.__rig.results[n] = v; }, [name, value]),
    emit: (name, payload) => page.evaluate(([n, p]) => window.__rig.emit(n, p), [name, payload]),
    settle: (name, outcome) => page.evaluate(([n, o]) => window.__rig.settle(n, o), [name, outcome]),
    violations: () => page.evaluate(() => window.__rig.violations),
    // Each evaluate is a task of its own, so the page's pending promise chains have run by then
    // (a fake clock leaves no real timer to wait on).
    settled: () => page.evaluate(() => new Promise((r) => queueMicrotask(r))),
    visibleView: () => page.evaluate(() =>
      [...document.querySelectorAll(".view")].filter((v) => !v.hidden).map((v) => v.id.replace(/^view-/, ""))),
    text: (selector) => page.locator(selector).innerText(),
    close: () => context.close(),
  };
  return rig;
}

const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
function merge(base, over) {
  const out = { ...base };
  for (const [k, v] of Object.entries(over || {})) out[k] = isObject(v) && isObject(base[k]) ? merge(base[k], v) : v;
  return out;
}

// A linked, connected computer with everything off, as get_state answers; nested parts merge.
export function stateView(over = {}) {
  return merge({
    paired: true,
    boxName: "Ada's box",
    deviceName: "desk",
    state: "connected",
    detail: null,
    homeInternet: false,
    browser: false,
    browserInUse: false,
    browserName: "Chromium",
    commands: false,
    folders: [],
    running: [],
    approvals: [],
    shell: "sh",
    pausedUntil: null,
    activeStreams: 0,
    appVersion: "0.4.1",
    controlPlane: "https://app.vantrel.com",
    update: { phase: "idle", version: null, error: null },
    screen: {
      on: false,
      unsupported: null,
      available: true,
      reason: null,
      ask: true,
      session: null,
      pausedByPerson: false,
      handedOver: null,
      waiting: false,
      autoHandBackSecs: null,
      permissions: { applies: false, screenRecording: false, accessibility: false, resetByUpdate: false, grantedOn: null },
      stopHint: "Stop any time with the Stop button, the menu bar, or Ctrl+Alt+Shift+S.",
      os: "linux",
    },
  }, over);
}

// One server and one browser for a test file; each test opens its own context.
export function useBrowser() {
  const env = {};
  before(async () => {
    env.server = await startServer();
    env.browser = await launchBrowser();
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  env.open = (options) => openPage(env.browser, env.server, options);
  return env;
}

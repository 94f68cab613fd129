"use strict";
// The settings page. It shows what the host reports and calls the host's commands; every rule is
// the host's, the page only guides. Text from the box, the control plane or the disk is only ever
// set as text, never parsed as markup.
(() => {
  const ASK_LABELS = { every: "Ask every time", once: "Ask once per program", never: "Never ask" };
  const TIER_NAMES = {
    homeInternet: "Home internet",
    browser: "Yeb's browser",
    commands: "Commands and files",
    screen: "Screen control",
  };
  const VIEWS = ["pair", "home", "unlink", "activity", "commands", "screen"];
  const ACTIVITY_LINES = 200;
  const SCREEN_POLL_MS = 2000;
  const TESTER_CLICKS = 5;

  let view = "home";
  let state = null;
  let titleClicks = 0;

  const $ = (id) => document.getElementById(id);
  const invoke = (name, args) => window.marn.invoke(name, args || {});
  // A table lookup that never reaches Object's own properties ("constructor", "__proto__").
  const lookup = (table, key) => (Object.hasOwn(table, key) ? table[key] : key);
  const isSet = (v) => v !== null && v !== undefined;
  const str = (v) => (isSet(v) ? String(v) : "");

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (isSet(text)) node.textContent = String(text);
    return node;
  }

  function button(label, className, onClick) {
    const b = el("button", className, label);
    b.type = "button";
    b.addEventListener("click", onClick);
    return b;
  }

  function errorText(err) {
    if (typeof err === "string") return err;
    if (err && typeof err.message === "string") return err.message;
    return String(err);
  }

  function showError(paragraph, err) {
    if (isSet(err) && errorText(err) !== "") {
      paragraph.textContent = errorText(err);
      paragraph.hidden = false;
    } else {
      paragraph.textContent = "";
      paragraph.hidden = true;
    }
  }

  // Shows the text in the paragraph, or hides the paragraph when there is none.
  function showText(paragraph, text) {
    paragraph.textContent = str(text);
    paragraph.hidden = paragraph.textContent === "";
  }

  function hostOf(url) {
    try {
      return new URL(url).host;
    } catch {
      return str(url);
    }
  }

  function who(id) {
    if (id === "yeb") return "Yeb";
    if (typeof id === "string" && id.startsWith("session:")) return `Session ${id.slice("session:".length)}`;
    return "Your box";
  }

  function folderName(path) {
    const parts = str(path).split(/[\\/]/).filter((p) => p !== "");
    return parts.length ? parts[parts.length - 1] : str(path);
  }

  function show(name) {
    view = name;
    for (const v of VIEWS) $(`view-${v}`).hidden = v !== name;
    if (name === "activity") loadActivity();
  }

  function statusText(s) {
    if (!s.paired) return "Not linked to a box yet";
    if (isSet(s.pausedUntil)) {
      const minutes = Math.max(1, Math.ceil((s.pausedUntil - Date.now()) / 60000));
      return `Paused for ${minutes} more min`;
    }
    const box = str(s.boxName);
    const sc = s.screen || {};
    switch (s.state) {
      case "connected":
        if (s.approvals.length) return `Connected to ${box} · Yeb is asking you something`;
        if (isSet(sc.session) && sc.pausedByPerson) {
          const w = sc.waiting ? `; ${sc.session} is waiting` : "";
          return `Connected to ${box} · you have control of the screen${w}`;
        }
        if (isSet(sc.session)) return `Connected to ${box} · ${sc.session} is using your screen`;
        if (s.running.length) return `Connected to ${box} · Yeb is running a command`;
        if (s.browserInUse) return `Connected to ${box} · Yeb is using your browser`;
        return `Connected to ${box}${s.activeStreams !== 0 ? " · Yeb is using it" : ""}`;
      case "connecting":
        return `Connecting to ${box}…`;
      case "revoked":
        return "This computer was unlinked from your box";
      default:
        return "Stopped";
    }
  }

  async function refresh() {
    const s = await invoke("get_state");
    state = s;
    $("status").textContent = statusText(s);
    $("home-internet").checked = s.homeInternet;

    const browser = $("browser");
    browser.checked = s.browser;
    // Off without a browser to run can't be switched on, but on can always be switched off.
    browser.disabled = !s.browser && !isSet(s.browserName);
    $("browser-needs").hidden = !(!isSet(s.browserName) && !s.browser);
    $("browser-actions").hidden = !s.browser;
    $("browser-badge").hidden = !s.browserInUse;

    const host = hostOf(s.controlPlane);
    $("footer-version").textContent = `Vantrel Marn ${str(s.appVersion)}`;
    $("footer-host").textContent = host;
    $("pair-host").textContent = host;
    $("open-vantrel").textContent = `Open ${host}/zoza`;

    $("pause").hidden = isSet(s.pausedUntil);
    $("resume").hidden = !isSet(s.pausedUntil);
    showText($("detail"), s.state === "connecting" && isSet(s.detail) ? s.detail : "");
    $("unlink-box").textContent = isSet(s.boxName) ? s.boxName : "your box";

    $("commands").checked = s.commands;
    $("commands-badge").hidden = s.running.length === 0;
    $("home-folders-box").hidden = !s.commands;
    renderFolders($("home-folders"), s.folders);
    renderFolders($("cmd-folders"), s.folders);
    $("commands-on").disabled = s.folders.length === 0;

    renderScreen(s.screen);
    renderApprovals(s.approvals);
    renderRunning(s.running);
    renderUpdate(s.update);

    if (!s.paired && view !== "pair") show("pair");
    else if (s.paired && view === "pair") show("home");
  }

  function renderFolders(list, folders) {
    list.replaceChildren();
    if (!folders.length) {
      list.append(el("li", "muted", "No folders yet. Yeb can't run anything until you add one."));
      return;
    }
    for (const f of folders) {
      const item = el("li", "folder");
      const line = el("div", "folder-line");
      const path = el("span", "folder-path", f.path);
      path.title = str(f.path);
      line.append(path);
      if (f.missing) line.append(el("span", "missing", " (missing)"));
      item.append(line);

      const row = el("div", "row");
      const ask = el("select", "ask");
      for (const [value, label] of Object.entries(ASK_LABELS)) {
        const option = el("option", null, label);
        option.value = value;
        option.selected = value === f.ask;
        ask.append(option);
      }
      if (!Object.hasOwn(ASK_LABELS, f.ask)) ask.selectedIndex = -1;
      ask.addEventListener("change", () => {
        invoke("set_folder_ask", { path: f.path, ask: ask.value }).catch((err) => showError($("home-error"), err));
      });
      row.append(ask, button("Remove", "link", () => invoke("remove_folder", { path: f.path })));
      item.append(row);

      if (f.ask === "once" && f.approved && f.approved.length) {
        const items = f.approved.map((a) => (str(a).startsWith("command: ") ? str(a).slice("command: ".length) : str(a)));
        item.append(el("div", "muted small", `Allowed so far: ${items.join(", ")}`));
      }
      list.append(item);
    }
  }

  function renderScreen(sc) {
    const unsupported = isSet(sc.unsupported);
    const toggle = $("screen");
    toggle.checked = sc.on;
    toggle.disabled = unsupported && !sc.on;

    const badge = $("screen-badge");
    badge.hidden = !isSet(sc.session);
    badge.textContent = sc.pausedByPerson ? "You have control" : "In use";
    $("screen-settings").hidden = !sc.on;

    let problem = "";
    if (unsupported) problem = sc.unsupported;
    else if (sc.on && !sc.available) problem = sc.reason;
    showText($("screen-problem"), problem);

    $("hotkey-text").textContent = sc.os === "macos" ? "⌘⌥⇧S" : "Ctrl+Alt+Shift+S";
    $("windows-note").hidden = sc.os !== "windows";

    const perms = sc.permissions || {};
    $("perm-card").hidden = !perms.applies;
    $("perm-reset").hidden = !perms.resetByUpdate;
    $("perm-screen-mark").textContent = perms.screenRecording ? "✅" : "⚠️";
    $("perm-access-mark").textContent = perms.accessibility ? "✅" : "⚠️";

    $("screen-ask").checked = sc.ask;
    const handBack = $("hand-back");
    handBack.value = String(isSet(sc.autoHandBackSecs) ? sc.autoHandBackSecs : 0);
    // A value the host accepts but the list lacks selects nothing rather than a wrong entry.
    if (handBack.value !== String(isSet(sc.autoHandBackSecs) ? sc.autoHandBackSecs : 0)) handBack.selectedIndex = -1;

    const on = $("screen-on");
    on.hidden = sc.on;
    on.disabled = unsupported;
    $("screen-off").hidden = !sc.on;
  }

  function renderApprovals(approvals) {
    const area = $("approvals");
    area.replaceChildren();
    for (const a of approvals) {
      const card = el("section", "card approval");
      card.append(el("strong", "approval-title", a.title));
      card.append(el("pre", "approval-detail", a.detail));
      if (a.kind === "screen") {
        card.append(el("p", "note",
          "It will see your screen and use the mouse and keyboard until it's done or you press Stop. Only allow it if you're expecting it."));
      }
      if (a.kind === "outside") {
        card.append(el("p", "note", "This is outside the folders you allowed. Only say yes if you asked for it."));
      }
      if (isSet(a.note) && a.note !== "") card.append(el("p", "muted note", a.note));
      const row = el("div", "row");
      row.append(
        button("Don't allow", null, () => invoke("answer_approval", { id: a.id, allow: false })),
        button("Allow", "primary", () => invoke("answer_approval", { id: a.id, allow: true })));
      card.append(row);
      card.append(el("p", "muted small", "No answer in 3 minutes counts as no."));
      area.append(card);
    }
  }

  function renderRunning(running) {
    $("running-card").hidden = running.length === 0;
    $("running-title").textContent =
      running.length === 1 ? `${who(running[0].by)} is running a command` : `${running.length} commands running`;
    const list = $("running-list");
    list.replaceChildren();
    for (const r of running) {
      const item = el("li");
      item.append(el("code", null, r.command), ` in ${folderName(r.cwd)}`);
      list.append(item);
    }
  }

  function renderUpdate(u) {
    const ready = u.phase === "ready" && isSet(u.version);
    $("update-card").hidden = !ready;
    $("update-version").textContent = str(u.version);
    $("update-browser-note").hidden = !(ready && state.browserInUse);
    $("check-updates").hidden = ready || u.phase === "checking" || u.phase === "downloading";
    let text = "";
    switch (u.phase) {
      case "checking": text = "Checking…"; break;
      case "downloading": text = `Downloading ${isSet(u.version) ? u.version : "update"}…`; break;
      case "up-to-date": text = "Up to date"; break;
      case "error": text = isSet(u.error) && u.error !== "" ? `Couldn't check: ${u.error}` : ""; break;
      default: text = "";
    }
    $("update-status").textContent = text;
  }

  function describe(e) {
    const w = who(e.by);
    const d = isSet(e.detail) ? `: ${e.detail}` : "";
    switch (e.kind) {
      case "proxy": return `Visited ${str(e.host)}:${str(e.port)} (${Math.round((e.bytesDown || 0) / 1024)} KB)`;
      case "refused": return `Refused ${str(e.host)}:${str(e.port)}: ${str(e.reason)}`;
      case "connected": return `Connected to ${str(e.boxName)}`;
      case "disconnected": return `Disconnected (${str(e.reason)})`;
      case "paired": return `Linked to ${str(e.boxName)}`;
      case "tier_changed": return `${str(lookup(TIER_NAMES, e.tier))} turned ${e.on ? "on" : "off"}`;
      case "approval": return `You ${e.allowed ? "allowed" : "didn't allow"}: ${str(e.what)} (${w})`;
      case "folder": {
        const a = isSet(e.ask) && e.ask !== "" ? ` (${str(lookup(ASK_LABELS, e.ask))})` : "";
        return `Folder ${str(e.action)}: ${str(e.path)}${a}`;
      }
      case "paused": return isSet(e.untilMs) ? "Paused" : "Resumed";
      case "unlinked": return `Unlinked (by the ${str(e.by)})`;
      case "screen": return describeScreen(e, w, d);
      case "command": return describeCommand(e, w);
      case "file": return describeFile(e, w);
      case "browser": return describeBrowser(e);
      default: return str(e.kind);
    }
  }

  function describeScreen(e, w, d) {
    switch (e.action) {
      case "session_started": return `${w} started using your screen${d}`;
      case "session_ended": return `Screen control ended${d}`;
      case "paused": return "You took over; Yeb waited for you";
      case "resumed": return `Control back to Yeb${d}`;
      case "handed_over": return `${w} handed you control${d}`;
      case "interrupted": return `${w} was interrupted when you took over${d}`;
      case "refused": return `Refused ${w}${d}`;
      case "setting": return `Screen control${d}`;
      case "screenshot": return `${w} took a screenshot${d}`;
      default: return `${w}: ${str(e.action).replaceAll("_", " ")}${d}`;
    }
  }

  function describeCommand(e, w) {
    const where = isSet(e.cwd) ? ` in ${folderName(e.cwd)}` : "";
    const tail = isSet(e.detail) ? ` · ${e.detail}` : "";
    const command = str(e.command);
    switch (e.action) {
      case "started": return `${w} ran: ${command}${where}`;
      case "finished": {
        const exit = isSet(e.exitCode) ? e.exitCode : "?";
        return `Finished (exit ${exit}, ${Math.round((e.ms || 0) / 1000)}s): ${command}${tail}`;
      }
      case "stopped": return `Stopped: ${command}${tail}`;
      case "refused": return `Refused ${w}: ${command || "a command"} (${str(e.detail)})`;
      default: return `Command ${str(e.action)}: ${command}`;
    }
  }

  function describeFile(e, w) {
    const kb = isSet(e.bytes) ? ` (${Math.max(1, Math.round(e.bytes / 1024))} KB)` : "";
    const path = str(e.path);
    switch (e.action) {
      case "pull": return `${w} copied to the box: ${path}${kb}`;
      case "push": return `${w} copied here: ${path}${kb}`;
      case "list": return `${w} listed ${path}`;
      case "delete": return `${w} deleted ${path}`;
      case "refused": return `Refused ${w}: ${path} (${str(e.detail)})`;
      default: return `File ${str(e.action)}: ${path}`;
    }
  }

  function describeBrowser(e) {
    const url = str(e.url);
    switch (e.action) {
      case "connected": return "Yeb started using your browser";
      case "disconnected": return `Yeb stopped using your browser${isSet(e.detail) ? ` (${e.detail})` : ""}`;
      case "open": return `Yeb opened a tab${isSet(e.url) && e.url !== "about:blank" ? `: ${e.url}` : ""}`;
      case "navigate": return `Yeb went to ${url}`;
      case "page": return `Page loaded: ${url}`;
      case "click": return "Yeb clicked";
      case "type": return `Yeb typed ${str(e.detail)}`;
      case "screenshot": return "Yeb took a screenshot of a page";
      case "refused": return `Refused: ${isSet(e.detail) ? e.detail : url}`;
      case "forgotten": return "Yeb's browser profile deleted";
      default: return `Yeb's browser: ${str(e.action)}`;
    }
  }

  function localTime(at) {
    const when = new Date(at);
    return Number.isNaN(when.getTime()) ? str(at) : when.toLocaleString();
  }

  async function loadActivity() {
    const items = await invoke("activity", { n: ACTIVITY_LINES });
    const list = $("activity-list");
    list.replaceChildren();
    if (!items.length) {
      list.append(el("li", "muted", "Nothing yet."));
      return;
    }
    for (const e of items) {
      const line = el("li");
      line.append(el("span", "muted when", localTime(e.at)), " ", describe(e));
      if (e.kind === "screen" && typeof e.image === "string" && e.image !== "") {
        const name = e.image;
        const viewShot = button("View screenshot", "link", () => {
          invoke("screen_image", { name }).then(
            (url) => {
              const img = el("img", "shot");
              img.alt = "Screenshot";
              img.src = str(url);
              viewShot.replaceWith(img);
            },
            (err) => {
              viewShot.textContent = errorText(err);
              viewShot.disabled = true;
            });
        });
        line.append(" ", viewShot);
      }
      list.append(line);
    }
  }

  function resetPairing() {
    $("code-area").hidden = true;
    $("pair-start").hidden = false;
  }

  function on(id, type, handler) {
    $(id).addEventListener(type, handler);
  }

  // Pairing and the tester setting.
  on("pair-start", "click", () => {
    const start = $("pair-start");
    showError($("pair-error"), null);
    start.disabled = true;
    invoke("start_pairing")
      .then(
        (r) => {
          $("code").textContent = str(r && r.userCode);
          $("code-area").hidden = false;
          start.hidden = true;
        },
        (err) => showError($("pair-error"), err))
      .finally(() => {
        start.disabled = false;
      });
  });
  on("open-vantrel", "click", () => invoke("open_vantrel"));
  on("title", "click", () => {
    if (!state || state.paired) return;
    titleClicks += 1;
    if (titleClicks < TESTER_CLICKS) return;
    titleClicks = 0;
    invoke("control_planes").then((planes) => {
      const select = $("control-plane");
      select.replaceChildren();
      for (const p of planes) {
        const option = el("option", null, `${str(p.label)} (${hostOf(p.url)})`);
        option.value = str(p.url);
        option.selected = p.url === state.controlPlane;
        select.append(option);
      }
      $("tester-card").hidden = false;
    });
  });
  on("control-plane", "change", () => {
    invoke("set_control_plane", { url: $("control-plane").value })
      .then(() => showError($("pair-error"), null), (err) => showError($("pair-error"), err))
      .then(refresh);
  });

  // Home internet and Yeb's browser.
  on("home-internet", "change", () => invoke("set_home_internet", { on: $("home-internet").checked }));
  on("browser", "change", () => {
    showError($("home-error"), null);
    invoke("set_browser", { on: $("browser").checked })
      .catch((err) => showError($("home-error"), err))
      .then(refresh);
  });
  on("open-browser", "click", () => invoke("open_browser").catch((err) => showError($("home-error"), err)));
  on("forget-browser", "click", () => { $("forget-confirm").hidden = false; });
  on("forget-no", "click", () => { $("forget-confirm").hidden = true; });
  on("forget-yes", "click", () => {
    $("forget-confirm").hidden = true;
    invoke("forget_browser").catch((err) => showError($("home-error"), err));
  });

  // Commands and files and Screen control are switched on only from their explanations: turning
  // the switch on opens that view and the switch stays off; turning it off takes effect at once.
  for (const [id, command] of [["commands", "set_commands"], ["screen", "set_screen"]]) {
    on(id, "change", () => {
      const toggle = $(id);
      showError($("home-error"), null);
      if (toggle.checked) {
        toggle.checked = false;
        show(id);
      } else {
        invoke(command, { on: false }).catch((err) => showError($("home-error"), err));
      }
    });
  }

  // Commands and files.
  for (const [id, paragraph] of [["home-add-folder", "home-error"], ["cmd-add-folder", "commands-error"]]) {
    on(id, "click", () => {
      showError($(paragraph), null);
      invoke("add_folder").catch((err) => showError($(paragraph), err));
    });
  }
  on("commands-on", "click", () => {
    invoke("set_commands", { on: true }).then(() => show("home"), (err) => showError($("commands-error"), err));
  });
  on("commands-cancel", "click", () => show("home"));
  on("stop-commands", "click", () => invoke("stop_commands"));

  // Screen control.
  on("screen-settings", "click", () => show("screen"));
  on("screen-on", "click", () => {
    showError($("screen-error"), null);
    const sc = state ? state.screen : null;
    const applies = Boolean(sc && sc.permissions && sc.permissions.applies);
    const ask = applies && !sc.available ? invoke("request_screen_permissions") : Promise.resolve();
    ask
      .then(() => invoke("set_screen", { on: true }))
      .then(() => {
        // Where permissions apply, the view stays so the person sees the marks turn green.
        if (!applies) show("home");
      })
      .catch((err) => showError($("screen-error"), err));
  });
  on("screen-off", "click", () => invoke("set_screen", { on: false }).then(() => show("home")));
  on("screen-back", "click", () => show("home"));
  on("screen-ask", "change", () => invoke("set_screen_ask", { ask: $("screen-ask").checked }));
  on("hand-back", "change", () => {
    const secs = Number($("hand-back").value);
    invoke("set_screen_auto_hand_back", { secs: secs === 0 ? null : secs });
  });
  on("perm-screen-open", "click", () => invoke("open_privacy_pane", { which: "screen" }));
  on("perm-access-open", "click", () => invoke("open_privacy_pane", { which: "accessibility" }));
  on("perm-ask", "click", () => invoke("request_screen_permissions"));
  on("perm-relaunch", "click", () => invoke("relaunch"));

  // Pause, activity, unlink, updates.
  on("pause", "click", () => invoke("pause", { minutes: 60 }));
  on("resume", "click", () => invoke("pause", { minutes: null }));
  on("open-activity", "click", () => show("activity"));
  on("activity-back", "click", () => show("home"));
  on("open-unlink", "click", () => show("unlink"));
  on("unlink-no", "click", () => show("home"));
  on("unlink-yes", "click", () => {
    invoke("unlink")
      .catch((err) => window.alert(errorText(err)))
      .finally(() => {
        resetPairing();
        show("pair");
      });
  });
  on("check-updates", "click", () => invoke("check_updates"));
  on("restart", "click", () => {
    const restart = $("restart");
    restart.disabled = true;
    invoke("restart_to_update").catch((err) => {
      showError($("home-error"), err);
      restart.disabled = false;
    });
  });

  // What the host sends.
  window.marn.listen("changed", () => refresh().then(() => {
    if (view === "activity") loadActivity();
  }));
  window.marn.listen("show-view", (name) => show(name));
  window.marn.listen("error", (text) => showError($("home-error"), text));
  window.marn.listen("paired", () => {
    resetPairing();
    show("home");
  });
  window.marn.listen("pair-error", (text) => {
    resetPairing();
    showError($("pair-error"), text);
  });

  // Permissions change outside the app, so the screen view keeps looking.
  setInterval(() => {
    if (view === "screen") refresh();
  }, SCREEN_POLL_MS);

  refresh().then(() => show(state.paired ? "home" : "pair"));
})();

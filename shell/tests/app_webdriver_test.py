#!/usr/bin/env python3
"""vantrel-marn end to end, driven by WebKitWebDriver.

Each case runs the app under a private Xvfb with openbox, inside a D-Bus session of its own with
gnome-keyring unlocked by a test password, against the devbox on 127.0.0.1, with a data folder,
HOME and XDG_CONFIG_HOME of its own. Independent X clients (xdotool) check what a person sees.

Usage: app_webdriver_test.py APP SOURCE_DIR [CASE...]
"""

import http.server as http_server
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.error
import urllib.request

APP, SOURCE = os.path.abspath(sys.argv[1]), sys.argv[2]
PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
TITLE = "^Vantrel Marn$"
CREDENTIAL = "e2e-credential-not-secret"
DEVICE = "dev-e2e"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(check, limit=10.0, step=0.1):
    end = time.monotonic() + limit
    while True:
        got = check()
        if got or time.monotonic() > end:
            return got
        time.sleep(step)


def http(method, url, body=None, timeout=60):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method, headers={"content-type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        return json.loads(e.read() or b"null")


class Desktop:
    """Xvfb, openbox, the keyring and the devbox of one case; the app's environment."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="marn-e2e-")
        self.children = []
        self.display = self.start_xvfb()
        home = os.path.join(self.dir, "home")
        os.makedirs(home)
        self.env = dict(os.environ)
        for k in ("WAYLAND_DISPLAY", "XDG_SESSION_TYPE"):
            self.env.pop(k, None)
        self.env.update({
            "DISPLAY": self.display, "HOME": home, "XDG_DATA_HOME": os.path.join(self.dir, "data"),
            "XDG_CONFIG_HOME": os.path.join(home, ".config"), "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_RUNTIME_DIR": home, "NO_AT_BRIDGE": "1", "LANG": "C.UTF-8",
            "LSAN_OPTIONS": "suppressions=%s/platform/linux/tests/webkit_leaks.supp:print_suppressions=0" % SOURCE,
        })
        for _ in range(3):  # an openbox that lost a race for the new server goes again
            wm = subprocess.Popen(["openbox"], env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.children.append(wm)
            if wait_for(lambda: self.wm_ready() or wm.poll() is not None, 20) and self.wm_ready():
                break
        assert self.wm_ready(), "openbox didn't start"
        unlock = subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input=b"pw",
                                env=self.env, capture_output=True)
        assert unlock.returncode == 0, unlock.stderr
        devbox = subprocess.Popen([PYTHON, os.path.join(SOURCE, "tools/devbox/devbox.py"), "--host", "127.0.0.1",
                                   "--port", "0", "--watch-stdin"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=open(os.path.join(self.dir, "devbox.log"), "w"))
        self.children.append(devbox)
        self.devbox = "http://127.0.0.1:%d" % json.loads(devbox.stdout.readline())["http"]
        self.env["VANTREL_MARN_API"] = self.devbox

    def start_xvfb(self):
        # Servers of other sandboxes share the abstract socket names but not /tmp's lock files,
        # so -displayfd can pick a number in use elsewhere. A random high one, listening on the
        # abstract socket only, so that a number in use makes the server end and the next one
        # is tried.
        rng = random.Random()
        for _ in range(10):
            display = ":%d" % rng.randrange(200, 6000)
            xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-nolisten", "unix"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            env = dict(os.environ, DISPLAY=display)
            up = wait_for(lambda: xvfb.poll() is not None or subprocess.run(
                ["xprop", "-root"], env=env, capture_output=True).returncode == 0, 5)
            time.sleep(0.2)
            if up and xvfb.poll() is None:
                self.children.append(xvfb)
                return display
            if xvfb.poll() is None:
                xvfb.kill()
            xvfb.wait()
        raise AssertionError("Xvfb didn't start")

    def wm_ready(self):
        out = self.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False)
        return "window id" in out

    def run(self, argv, check=True):
        p = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=20)
        if check and p.returncode != 0:
            raise AssertionError("%s: %s" % (argv, p.stderr))
        return p.stdout

    def windows(self, visible):
        argv = ["xdotool", "search"] + (["--onlyvisible"] if visible else []) + ["--name", TITLE]
        return [w for w in self.run(argv, check=False).split() if w]

    def close_with_alt_f4(self, win):
        """The window manager's close; true once no window with the app's title is visible. On a loaded
        machine the key can reach the window manager before it has made the window active again,
        so it activates and presses again until the window is hidden, 30 s at most."""
        def pressed():
            if not self.windows(visible=True):
                return True
            self.run(["xdotool", "windowactivate", "--sync", win, "key", "alt+F4"], check=False)
            return wait_for(lambda: not self.windows(visible=True), 3)
        return wait_for(pressed, 30)

    def box(self, name, body=None):
        return http("POST", self.devbox + "/devbox/box/" + name, body or {})

    def close(self):
        for c in reversed(self.children):
            if c.poll() is None:
                c.terminate()
                try:
                    c.wait(5)
                except subprocess.TimeoutExpired:
                    c.kill()
        shutil.rmtree(self.dir, ignore_errors=True)


class Session:
    """WebKitWebDriver and one session of it, which starts the app with --automation."""

    def __init__(self, desk):
        self.port = free_port()
        self.driver = subprocess.Popen(["WebKitWebDriver", "--port=%d" % self.port], env=desk.env,
                                       stdout=subprocess.DEVNULL, stderr=open(os.path.join(desk.dir, "driver.log"), "a"))
        self.base = "http://127.0.0.1:%d" % self.port
        assert wait_for(lambda: self._up(), 10), "WebKitWebDriver didn't start"
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": APP, "args": ["--automation"]}}}}
        got = http("POST", self.base + "/session", caps)
        assert "sessionId" in got.get("value", {}), got
        self.id = got["value"]["sessionId"]

    def _up(self):
        try:
            return http("GET", self.base + "/status", timeout=2)["value"]["ready"] is not None
        except Exception:
            return False

    def call(self, method, path, body=None):
        return http(method, "%s/session/%s%s" % (self.base, self.id, path), body)

    def script(self, source, *args):
        return self.call("POST", "/execute/sync", {"script": source, "args": list(args)})["value"]

    def async_script(self, source, *args):
        return self.call("POST", "/execute/async", {"script": source, "args": list(args)})["value"]

    def invoke(self, name, args):
        return self.async_script(
            "const done = arguments[arguments.length - 1];"
            "window.marn.invoke(arguments[0], arguments[1]).then("
            "  (v) => done({ok: v}), (e) => done({error: e, type: typeof e}));", name, args)

    def url(self):
        return self.call("GET", "/url")["value"]

    def close(self):
        try:
            http("DELETE", "%s/session/%s" % (self.base, self.id), timeout=10)
        except Exception:
            pass
        self.driver.terminate()
        try:
            self.driver.wait(5)
        except subprocess.TimeoutExpired:
            self.driver.kill()


def app_pid(desk):
    out = subprocess.run(["pgrep", "-f", "-x", APP + " --automation"], capture_output=True, text=True).stdout.split()
    return int(out[0]) if out else None


def case_unlinked(desk):
    s = Session(desk)
    try:
        assert wait_for(lambda: desk.windows(visible=True), 15), "window main isn't mapped"
        assert wait_for(lambda: s.url() == "marn://app/index.html", 10), s.url()

        # An answer that comes from a task, and a rejection that is one string.
        assert s.invoke("test_async_echo", {"text": "hi"}) == {"ok": "hi"}
        assert s.invoke("Get_state", {}) == {"error": "Command Get_state not found", "type": "string"}
        assert s.invoke("get_state ", {}) == {"error": "Command get_state  not found", "type": "string"}
        # Text that would end a script or a string arrives intact, both ways.
        tricky = "</script>'\"\u2028\u2029<!--"
        assert s.invoke("test_async_echo", {"text": tricky}) == {"ok": tricky}

        # The page's policy: inline script blocked, its own script loaded, a data: image shown.
        assert s.script("const el = document.createElement('script'); el.textContent = 'window.__inline = 1';"
                        "document.head.appendChild(el); return window.__inline === undefined;") is True
        # app.js ran: it replaced the page's first status line with what get_state said.
        assert wait_for(lambda: s.script("const el = document.getElementById('status');"
                                         "return el !== null && el.textContent !== 'Loading\u2026';"), 10), \
            "app.js didn't run"

        # The scheme: the table's files with their type and the policy; a query and a fragment
        # dropped; an unknown key 404.
        fetched = s.async_script(
            "const done = arguments[0];"
            "Promise.all(['app.js', 'index.html?x=1#top', 'nothing.js'].map((p) => fetch(p).then("
            "  (r) => [r.status, r.headers.get('content-type'), r.headers.get('content-security-policy')])))"
            ".then(done, (e) => done(String(e)));")
        assert fetched[0][:2] == [200, "text/javascript"], fetched
        assert fetched[0][2].startswith("default-src 'self'") and "script-src 'self'" in fetched[0][2], fetched
        assert fetched[1][:2] == [200, "text/html"], fetched
        assert fetched[2][0] == 404, fetched
        assert s.async_script(
            "const done = arguments[0]; const img = new Image();"
            "img.onload = () => done(img.naturalWidth); img.onerror = () => done('failed');"
            "img.src = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';"
        ) == 1

        # A navigation to a loopback page is refused; the page stays.
        hits = []

        class Handler(http_server.BaseHTTPRequestHandler):
            def do_GET(self):
                hits.append(self.path)
                self.send_response(200)
                self.end_headers()
                self.wfile.write(b"<p>elsewhere</p>")

            def log_message(self, *a):
                pass

        server = http_server.HTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        s.script("location.href = arguments[0];", "http://127.0.0.1:%d/" % server.server_port)
        time.sleep(1.5)
        server.shutdown()
        assert not hits, hits
        assert s.url() == "marn://app/index.html", s.url()

        # alt+F4 hides the window; the app lives on.
        win = desk.windows(visible=True)[0]
        assert desk.close_with_alt_f4(win), "alt+F4 didn't hide main"
        assert s.invoke("test_async_echo", {"text": "still here"}) == {"ok": "still here"}

        # A second start shows the first's window and ends at once.
        second = subprocess.run([APP], env=desk.env, capture_output=True, text=True, timeout=30)
        assert second.returncode == 0, second.stderr
        assert wait_for(lambda: desk.windows(visible=True), 10), "the second start didn't show main"

        # Another session bus (here: none) is refused by the lock.
        env = dict(desk.env)
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent"
        third = subprocess.run([APP], env=env, capture_output=True, text=True, timeout=30)
        assert third.returncode == 1, (third.returncode, third.stderr)
        assert "vantrel-marn: Vantrel Marn is already running" in third.stderr, third.stderr

        # relaunch: the same process with a new image. The old image's window goes (X may give the
        # new one the same id), a new one comes, and the new image holds the bus name and the lock.
        pid = app_pid(desk)
        assert pid, "no app process"
        s.async_script("window.marn.invoke('relaunch', {}); arguments[0](true);")
        assert wait_for(lambda: not desk.windows(visible=False), 10, step=0.01), "the old image's window stayed"
        assert wait_for(lambda: desk.windows(visible=True), 20), "relaunch brought no window back"
        assert app_pid(desk) == pid, "relaunch changed the pid"
        again = subprocess.run([APP], env=desk.env, capture_output=True, text=True, timeout=30)
        assert again.returncode == 0, again.stderr
        third = subprocess.run([APP], env=env, capture_output=True, text=True, timeout=30)
        assert third.returncode == 1 and "already running" in third.stderr, (third.returncode, third.stderr)

        # SIGTERM ends the app after its wind-up.
        os.kill(pid, signal.SIGTERM)
        assert wait_for(lambda: not os.path.exists("/proc/%d" % pid) or
                        open("/proc/%d/stat" % pid).read().split()[2] == "Z", 10), "SIGTERM didn't end the app"
    finally:
        s.close()


def link(desk, settings=None):
    """A computer linked to the devbox: zoza.json with its pairing, the credential in the keyring."""
    data = os.path.join(desk.env["XDG_DATA_HOME"], "com.vantrel.marn")
    os.makedirs(data, mode=0o700)
    endpoint = desk.devbox.replace("http://", "ws://") + "/zoza"
    record = {"pairing": {"deviceId": DEVICE, "boxName": "devbox", "endpoint": endpoint,
                          "apiBase": desk.devbox, "pairedAtMs": 1}}
    if settings:
        record["settings"] = settings
    with open(os.path.join(data, "zoza.json"), "w") as f:
        json.dump(record, f)
    os.chmod(os.path.join(data, "zoza.json"), 0o600)
    store = subprocess.run(["secret-tool", "store", "--label=e2e", "service", "com.vantrel.marn", "account",
                            "zoza-credential"], input=CREDENTIAL, text=True, env=desk.env, capture_output=True)
    assert store.returncode == 0, store.stderr
    desk.box("device", {"credential": CREDENTIAL, "device_id": DEVICE})


def case_linked(desk):
    link(desk)
    s = Session(desk)
    try:
        assert wait_for(lambda: s.url() == "marn://app/index.html", 15), s.url()
        assert app_pid(desk), "the app ended"
        # Never mapped, not even for a moment.
        end = time.monotonic() + 3
        while time.monotonic() < end:
            assert not desk.windows(visible=True), "window main was mapped while linked"
            time.sleep(0.05)
        wait_hello(desk)
    finally:
        s.close()


def wait_hello(desk):
    assert wait_for(lambda: desk.box("connections", {}).get("connections"), 20), "the app didn't connect"
    got = desk.box("wait", {"until": "hello", "timeout": 20})
    assert "error" not in got, got


def exec_stream(desk, request):
    opened = desk.box("open", {"service": "exec", "wait": True})
    assert opened.get("state") == "open", opened
    desk.box("message", {"stream": opened["id"], "json": request})
    return opened["id"]


def busy_computer(desk):
    """Linked with commands on: one command running, one waiting for the person's answer."""
    quiet = os.path.join(desk.dir, "quiet")
    asks = os.path.join(desk.dir, "asks")
    os.makedirs(quiet)
    os.makedirs(asks)
    link(desk, {"tiers": {"homeInternet": False, "browser": False, "commands": True, "screen": False},
                "folders": [{"path": quiet, "ask": "never"}, {"path": asks, "ask": "every"}]})
    s = Session(desk)
    wait_hello(desk)
    running = exec_stream(desk, {"t": "exec", "command": "echo ready; sleep 1000", "cwd": quiet})
    first = desk.box("messages", {"stream": running, "count": 2})["messages"]
    assert first[1].get("text") == "ready\n", first
    waiting = exec_stream(desk, {"t": "exec", "command": "echo never", "cwd": asks})
    asked = desk.box("messages", {"stream": waiting, "count": 1})["messages"]
    assert asked and asked[0].get("json", {}).get("t") == "waiting", asked
    sleepers = subprocess.run(["pgrep", "-x", "-f", "sleep 1000"], capture_output=True, text=True).stdout.split()
    assert sleepers, "the command isn't running"
    return s, waiting, {os.getpgid(int(p)) for p in sleepers}


def expect_wound_up(desk, waiting, groups):
    """Every process of the command's group is gone and the question was answered no."""
    for g in groups:
        assert wait_for(lambda: not subprocess.run(["pgrep", "-g", str(g)], capture_output=True).stdout, 3), \
            "group %d is still there" % g
    answer = desk.box("messages", {"stream": waiting, "count": 1, "timeout": 5}).get("messages", [])
    said = [m.get("json", {}) for m in answer]
    assert said and said[-1].get("t") == "refused" and "the person said no" in said[-1].get("message", ""), said


def case_sigterm(desk):
    s, waiting, groups = busy_computer(desk)
    try:
        app = app_pid(desk)
        os.kill(app, signal.SIGTERM)
        assert wait_for(lambda: not os.path.exists("/proc/%d" % app) or
                        open("/proc/%d/stat" % app).read().split()[2] == "Z", 15), "SIGTERM didn't end the app"
        expect_wound_up(desk, waiting, groups)
    finally:
        s.close()


def case_relaunch(desk):
    s, waiting, groups = busy_computer(desk)
    try:
        app = app_pid(desk)
        s.async_script("window.marn.invoke('relaunch', {}); arguments[0](true);")
        expect_wound_up(desk, waiting, groups)
        # The same process, a new image: it links again, and holds the bus name and the lock.
        assert wait_for(lambda: len(desk.box("connections", {}).get("connections", [])) >= 2, 20), \
            "the new image didn't connect"
        got = desk.box("wait", {"until": "hello", "conn": 2, "timeout": 20})
        assert "error" not in got, got
        assert app_pid(desk) == app, "relaunch changed the pid"
        again = subprocess.run([APP], env=desk.env, capture_output=True, text=True, timeout=30)
        assert again.returncode == 0, again.stderr
        env = dict(desk.env, DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent")
        other = subprocess.run([APP], env=env, capture_output=True, text=True, timeout=30)
        assert other.returncode == 1 and "already running" in other.stderr, (other.returncode, other.stderr)
    finally:
        s.close()


CASES = {"unlinked": case_unlinked, "linked": case_linked, "sigterm": case_sigterm, "relaunch": case_relaunch}


def run_case(name):
    desk = Desktop()
    try:
        CASES[name](desk)
        print("ok   %s" % name)
        return True
    except Exception:
        print("FAIL %s" % name)
        traceback.print_exc()
        for log in ("driver.log", "devbox.log"):
            path = os.path.join(desk.dir, log)
            if os.path.exists(path):
                print("--- %s" % log)
                print(open(path, errors="replace").read()[-4000:])
        return False
    finally:
        desk.close()


def main():
    if "MARN_E2E_CASE" in os.environ:
        return 0 if run_case(os.environ["MARN_E2E_CASE"]) else 1
    # Each case in a D-Bus session of its own: its keyring, its app instance.
    failed = 0
    for name in sys.argv[3:] or list(CASES):
        env = dict(os.environ, MARN_E2E_CASE=name)
        failed += subprocess.call(["dbus-run-session", "--", sys.executable] + sys.argv[:3], env=env) != 0
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

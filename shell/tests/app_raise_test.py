#!/usr/bin/env python3
"""vantrel-marn raises its window for the box's first question, end to end.

A linked app under Xvfb and openbox (the rig of app_webdriver_test.py: its own D-Bus session,
keyring, data folder and devbox, and the tray tests' StatusNotifier host as its panel) gets exec requests from the devbox in a folder whose ask mode is
"every". An independent X client (xprop) checks that window "main" comes up kept above for the
first question and the page is sent to its home view; that answering the last drops keep-above;
and that a window the person hides while questions wait stays hidden.

Usage: app_raise_test.py APP SOURCE_DIR
"""

import json
import os
import subprocess
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_webdriver_test as rig  # noqa: E402  (reads APP and SOURCE_DIR from the same arguments)

wait_for = rig.wait_for


def link(desk, folder):
    """zoza.json linking this computer to the devbox, commands on in one "every" folder."""
    data = os.path.join(desk.env["XDG_DATA_HOME"], "com.vantrel.marn")
    os.makedirs(data, mode=0o700)
    endpoint = desk.devbox.replace("http://", "ws://") + "/zoza"
    zoza = {
        "pairing": {"deviceId": rig.DEVICE, "boxName": "devbox", "endpoint": endpoint, "apiBase": desk.devbox,
                    "pairedAtMs": 1},
        "settings": {"tiers": {"homeInternet": False, "browser": False, "commands": True, "screen": False},
                     "folders": [{"path": folder, "ask": "every"}]},
    }
    with open(os.path.join(data, "zoza.json"), "w") as f:
        json.dump(zoza, f)
    os.chmod(os.path.join(data, "zoza.json"), 0o600)
    store = subprocess.run(["secret-tool", "store", "--label=e2e", "service", "com.vantrel.marn", "account",
                            "zoza-credential"], input=rig.CREDENTIAL, text=True, env=desk.env, capture_output=True)
    assert store.returncode == 0, store.stderr
    desk.box("device", {"credential": rig.CREDENTIAL, "device_id": rig.DEVICE})


def ask(desk, folder, command):
    opened = desk.box("open", {"service": "exec", "wait": True})
    assert opened.get("state") == "open", opened
    desk.box("message", {"stream": opened["id"], "json": {"t": "exec", "by": "yeb", "command": command, "cwd": folder}})


def kept_above(desk, win):
    return "_NET_WM_STATE_ABOVE" in desk.run(["xprop", "-id", win, "_NET_WM_STATE"], check=False)


def start_panel(desk):
    """The tray test's StatusNotifier host, standing in for the desktop's panel."""
    host = subprocess.Popen([rig.PYTHON, os.path.join(rig.SOURCE, "platform/linux/tests/sni_host.py")], env=desk.env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                            stderr=open(os.path.join(desk.dir, "panel.log"), "w"))
    desk.children.append(host)
    assert json.loads(host.stdout.readline()) == {"ready": True}
    return host


def tray_title(host):
    host.stdin.write("read\n")
    host.stdin.flush()
    return json.loads(host.stdout.readline()).get("title")


def case_raise(desk):
    folder = os.path.join(desk.dir, "project")
    os.makedirs(folder)
    link(desk, folder)
    panel = start_panel(desk)
    s = rig.Session(desk)
    try:
        assert wait_for(lambda: s.url() == "marn://app/index.html", 15), s.url()
        got = desk.box("wait", {"until": "hello", "timeout": 20})
        assert "error" not in got, got
        assert not desk.windows(visible=True), "linked: main starts hidden"
        listening = s.async_script(
            "const done = arguments[0]; window.__views = [];"
            "window.marn.listen('show-view', (v) => window.__views.push(v)).then(() => done(true), (e) => done(e));")
        assert listening is True, listening
        views = lambda: s.script("return window.__views;")  # noqa: E731
        questions = lambda: [q["id"] for q in s.invoke("get_state", {})["ok"]["approvals"]]  # noqa: E731

        # The first question brings main up, kept above, on the home view.
        ask(desk, folder, "echo first")
        assert wait_for(lambda: desk.windows(visible=True), 15), "the first question didn't show main"
        win = desk.windows(visible=True)[0]
        assert wait_for(lambda: kept_above(desk, win), 10), desk.run(["xprop", "-id", win, "_NET_WM_STATE"])
        assert wait_for(lambda: views() == ["home"], 10), views()
        assert wait_for(lambda: tray_title(panel) == "Vantrel Marn: Yeb is asking you something", 10), \
            tray_title(panel)

        # Answering the last one drops keep-above; the window stays where it is.
        first = wait_for(questions, 10)
        assert len(first) == 1, first
        assert s.invoke("answer_approval", {"id": first[0], "allow": True}) == {"ok": True}
        assert wait_for(lambda: not kept_above(desk, win), 10), "answering didn't drop keep-above"
        assert desk.windows(visible=True), "answering hid main"

        # The list was empty once: the next question raises it again. The person hides it; a
        # question arriving while that one waits leaves it hidden.
        ask(desk, folder, "echo second")
        assert wait_for(lambda: kept_above(desk, win), 10), "the next question didn't raise main"
        assert wait_for(lambda: views() == ["home", "home"], 10), views()
        assert desk.close_with_alt_f4(win), "alt+F4 didn't hide main"
        ask(desk, folder, "echo third")
        assert wait_for(lambda: len(questions()) == 2, 10), questions()
        end = time.monotonic() + 2
        while time.monotonic() < end:
            assert not desk.windows(visible=True), "a question shown while others wait brought main back"
            time.sleep(0.05)
        assert views() == ["home", "home"], views()
        for qid in questions():
            assert s.invoke("answer_approval", {"id": qid, "allow": False}) == {"ok": True}
        assert wait_for(lambda: questions() == [], 10)
    finally:
        s.close()


def main():
    if "MARN_E2E_CASE" in os.environ:
        desk = rig.Desktop()
        try:
            case_raise(desk)
            print("ok   raise")
            return 0
        except Exception:
            print("FAIL raise")
            traceback.print_exc()
            for log in ("driver.log", "devbox.log", "panel.log"):
                path = os.path.join(desk.dir, log)
                if os.path.exists(path):
                    print("--- %s" % log)
                    print(open(path, errors="replace").read()[-4000:])
            return 1
        finally:
            desk.close()
    # A D-Bus session of its own: its keyring, its app instance.
    env = dict(os.environ, MARN_E2E_CASE="raise")
    return subprocess.call(["dbus-run-session", "--", sys.executable] + sys.argv[:3], env=env)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""vantrel-marn linked and unlinked from its page, end to end, on the rig of app_webdriver_test.py.

start_pairing goes through the page's bridge and the code is approved on the devbox; then the
credential is in the session's keyring, zoza.json holds the pairing, start at login is an autostart
entry desktop-file-validate accepts and that names the program, and the box hears hello. unlink then
forgets the link here, keyring included, and leaves start at login as it was.

Usage: app_pairing_webdriver_test.py APP SOURCE_DIR
"""

import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_webdriver_test as e2e  # noqa: E402


def keyring_credential(desk):
    got = subprocess.run(["secret-tool", "lookup", "service", "com.vantrel.marn", "account", "zoza-credential"],
                         env=desk.env, capture_output=True, text=True)
    return got.stdout


def stored_pairing(desk):
    path = os.path.join(desk.env["XDG_DATA_HOME"], "com.vantrel.marn", "zoza.json")
    try:
        with open(path) as f:
            return json.load(f).get("pairing")
    except (OSError, ValueError):
        return None


def case_pairing(desk):
    e2e.http("POST", desk.devbox + "/devbox/cp/config", {"interval": 0})
    s = e2e.Session(desk)
    try:
        assert e2e.wait_for(lambda: s.url() == "marn://app/index.html", 15), s.url()
        started = s.invoke("start_pairing", {})
        assert sorted(started.get("ok", {})) == ["expiresIn", "userCode", "verificationUri"], started
        approved = e2e.http("POST", desk.devbox + "/devbox/cp/approve", {"userCode": started["ok"]["userCode"]})
        assert "credential" in approved, approved

        # The first poll comes five seconds after the start.
        assert e2e.wait_for(lambda: stored_pairing(desk), 30), "the computer never got linked"
        assert stored_pairing(desk)["apiBase"] == desk.devbox, stored_pairing(desk)
        assert keyring_credential(desk) == approved["credential"], keyring_credential(desk)
        entry = os.path.join(desk.env["XDG_CONFIG_HOME"], "autostart", "com.vantrel.marn.desktop")
        assert e2e.wait_for(lambda: os.path.exists(entry), 10), "no autostart entry"
        valid = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
        assert valid.returncode == 0, valid.stdout + valid.stderr
        with open(entry) as f:
            text = f.read()
        assert 'Exec="%s"\n' % os.path.realpath(e2e.APP) in text, text
        got = desk.box("wait", {"until": "connections", "count": 1, "timeout": 20})
        assert "error" not in got, got
        got = desk.box("wait", {"until": "hello", "timeout": 20})
        assert "error" not in got, got

        assert s.invoke("unlink", {}) == {"ok": None}
        assert stored_pairing(desk) is None
        assert keyring_credential(desk) == ""
        assert os.path.exists(entry), "start at login stays as the pairing left it"
        controls = desk.box("connection", {}).get("controls", [])
        assert any(c.get("json", {}).get("t") == "unlink" for c in controls), controls
    finally:
        s.close()


e2e.CASES.clear()
e2e.CASES["pairing"] = case_pairing

if __name__ == "__main__":
    sys.exit(e2e.main())

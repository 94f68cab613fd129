#!/usr/bin/env python3
"""vantrel-marn linked and unlinked from its page, end to end, on the rig of app_webdriver_test.py.

start_pairing goes through the page's bridge and the code is approved on the devbox; then the
credential is in the session's keyring, zoza.json holds the pairing, start at login is an autostart
entry desktop-file-validate accepts and that names the program, and the box hears hello. unlink then
forgets the link here, keyring included, and leaves start at login as it was.

A release offered by the devbox, signed with the build's key, is checked for, downloaded and
installed over a copy of the program, which then starts again as the new version.

Usage: app_pairing_webdriver_test.py APP SOURCE_DIR
"""

import base64
import json
import os
import shutil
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


def case_update(desk):
    # A copy of the program in a folder of the test's own is what gets replaced; the release is a
    # script that records that it started, signed with the build's throw-away key.
    program = os.path.join(desk.dir, "bin", "vantrel-marn")
    os.makedirs(os.path.dirname(program))
    shutil.copy2(e2e.APP, program)
    started = os.path.join(desk.dir, "started")
    release = os.path.join(desk.dir, "release")
    with open(release, "w") as f:
        f.write("#!/bin/sh\necho \"$0 $*\" > '%s'\n" % started)
    key = os.path.join(os.path.dirname(e2e.APP), "throwaway-update-key", "update.key")
    signed = subprocess.run(["minisign", "-S", "-s", key, "-m", release, "-t", "timestamp:1\tversion:0.4.2"],
                            stdin=subprocess.DEVNULL, capture_output=True, text=True)
    assert signed.returncode == 0, signed.stderr
    with open(release, "rb") as f:
        package = f.read()
    with open(release + ".minisig", "rb") as f:
        signature = base64.b64encode(f.read()).decode()
    e2e.http("POST", desk.devbox + "/devbox/cp/update", {
        "manifest": {"version": "0.4.2", "url": desk.devbox + "/devbox/update/package", "signature": signature},
        "package": base64.b64encode(package).decode()})

    e2e.APP = program
    s = e2e.Session(desk)
    try:
        assert e2e.wait_for(lambda: s.url() == "marn://app/index.html", 15), s.url()
        assert s.invoke("check_updates", {}) == {"ok": None}
        try:
            s.invoke("restart_to_update", {})  # the answer may never come: the process is replaced
        except Exception:
            pass
        assert e2e.wait_for(lambda: os.path.exists(started), 30), "the new version never started"
        with open(started) as f:
            assert f.read().split()[0] == program
        with open(program, "rb") as f:
            assert f.read() == package
        assert os.stat(program).st_mode & 0o7777 == 0o755
        assert not os.path.exists(os.path.join(desk.dir, "bin", ".vantrel-marn.update"))
        asked = e2e.http("POST", desk.devbox + "/devbox/cp/requests", {})["requests"]
        assert [r["path"] for r in asked] == ["/api/zoza/update/linux/%s/0.4.1" % os.uname().machine,
                                             "/devbox/update/package"], asked
    finally:
        s.close()


e2e.CASES.clear()
e2e.CASES["pairing"] = case_pairing
e2e.CASES["update"] = case_update

if __name__ == "__main__":
    sys.exit(e2e.main())

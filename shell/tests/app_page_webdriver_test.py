#!/usr/bin/env python3
"""The settings page of the real vantrel-marn driven as a person would, on the rig of app_webdriver_test.py.

The pair view's button shows a code; the devbox approves it and the page goes home; the Home
internet switch changes zoza.json; Commands is turned on from its view; a command the box runs in
an "every" folder makes an approval card whose Allow runs it; Unlink returns to the pair view and
the box is told.

Usage: app_page_webdriver_test.py APP SOURCE_DIR
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_webdriver_test as e2e  # noqa: E402


def zoza_json(desk):
    path = os.path.join(desk.env["XDG_DATA_HOME"], "com.vantrel.marn", "zoza.json")
    try:
        with open(path) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def click(s, element_id):
    # The page's own handlers run, as for a person's click; the switches' inputs are drawn over.
    assert s.script("const e = document.getElementById(arguments[0]); if (!e) return false; e.click(); return true;",
                    element_id), element_id


def visible_view(s):
    return s.script("const v = [...document.querySelectorAll('[id^=view-]')].filter((e) => !e.hidden && "
                    "getComputedStyle(e).display !== 'none'); return v.map((e) => e.id);")


def case_page(desk):
    # A folder the box may work in, asked every time, is already allowed; linking keeps it.
    folder = os.path.join(desk.dir, "project")
    os.makedirs(folder)
    data = os.path.join(desk.env["XDG_DATA_HOME"], "com.vantrel.marn")
    os.makedirs(data, mode=0o700)
    with open(os.path.join(data, "zoza.json"), "w") as f:
        json.dump({"settings": {"folders": [{"path": folder, "ask": "every"}]}}, f)
    e2e.http("POST", desk.devbox + "/devbox/cp/config", {"interval": 0})
    s = e2e.Session(desk)
    try:
        assert e2e.wait_for(lambda: visible_view(s) == ["view-pair"], 20), visible_view(s)
        click(s, "pair-start")
        assert e2e.wait_for(lambda: s.script("return document.getElementById('code').textContent"), 20)
        code = s.script("return document.getElementById('code').textContent")
        approved = e2e.http("POST", desk.devbox + "/devbox/cp/approve", {"userCode": code})
        assert "credential" in approved, approved
        assert e2e.wait_for(lambda: visible_view(s) == ["view-home"], 30), visible_view(s)
        e2e.wait_hello(desk)

        # Linking turns home internet on; the switch turns it off.
        assert zoza_json(desk)["settings"]["tiers"]["homeInternet"] is True
        click(s, "home-internet")
        assert e2e.wait_for(lambda: zoza_json(desk)["settings"]["tiers"]["homeInternet"] is False, 10)

        # The Commands switch opens its view; its Turn on switches commands on.
        click(s, "commands")
        assert e2e.wait_for(lambda: visible_view(s) == ["view-commands"], 10), visible_view(s)
        assert zoza_json(desk)["settings"]["tiers"]["commands"] is False
        click(s, "commands-on")
        assert e2e.wait_for(lambda: zoza_json(desk)["settings"]["tiers"]["commands"] is True, 10)

        stream = e2e.exec_stream(desk, {"t": "exec", "command": "echo allowed-by-the-page", "cwd": folder})
        asked = desk.box("messages", {"stream": stream, "count": 1})["messages"]
        assert asked and asked[0].get("json", {}).get("t") == "waiting", asked
        allow = ("const b = [...document.querySelectorAll('#approvals button')].find((x) => x.textContent === 'Allow');"
                 "if (!b) return false; b.click(); return true;")
        assert e2e.wait_for(lambda: s.script(allow), 15), "no approval card with Allow"
        said = desk.box("messages", {"stream": stream, "count": 3, "timeout": 15})["messages"]
        assert any(m.get("text") == "allowed-by-the-page\n" for m in said), said

        click(s, "open-unlink")
        assert e2e.wait_for(lambda: visible_view(s) == ["view-unlink"], 10), visible_view(s)
        click(s, "unlink-yes")
        assert e2e.wait_for(lambda: visible_view(s) == ["view-pair"], 20), visible_view(s)
        assert zoza_json(desk).get("pairing") is None
        controls = desk.box("connection", {}).get("controls", [])
        assert any(c.get("json", {}).get("t") == "unlink" for c in controls), controls
    finally:
        s.close()


e2e.CASES.clear()
e2e.CASES["page"] = case_page

if __name__ == "__main__":
    sys.exit(e2e.main())

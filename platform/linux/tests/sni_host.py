#!/usr/bin/python3
"""A small StatusNotifier host for the tray tests, on the session bus it is started with.

It owns org.kde.StatusNotifierWatcher, takes RegisterStatusNotifierItem calls, says a host is
registered, and reads the items the way a panel does. Commands arrive one per line on standard
input; each gets one JSON line on standard output:

  items               {"items": [{"bus": ..., "path": ...}, ...]} in the order they registered
  read                {"title", "id", "icon", "themePath", "status", "entries": [...]} of the
                      latest item; entries are the menu root's children with their dbusmenu
                      properties (absent ones given their defaults), labels as a panel shows them
  click N             sends Event "clicked" to the N-th child (from 0); {"clicked": dbusmenu id}

It prints {"ready": true} once the watcher name is owned, and exits when standard input closes.
"""

import json
import sys

from gi.repository import Gio, GLib

WATCHER = """
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>
"""

items = []  # (bus, path)
conn = None


def answer(value):
    sys.stdout.write(json.dumps(value) + "\n")
    sys.stdout.flush()


def on_call(connection, sender, path, interface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        # An item names either its object path (on the caller's connection) or its bus name.
        if service.startswith("/"):
            item = (sender, service)
        else:
            item = (service, "/StatusNotifierItem")
        items.append(item)
        connection.emit_signal(None, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                               "StatusNotifierItemRegistered",
                               GLib.Variant("(s)", (item[0] + item[1],)))
    invocation.return_value(None)


def on_get(connection, sender, path, interface, name):
    if name == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", [bus + p for bus, p in items])
    if name == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    if name == "ProtocolVersion":
        return GLib.Variant("i", 0)
    return None


def shown(label):
    """The text a panel shows for a dbusmenu label: "__" is one "_", a lone "_" marks the access
    key and is not shown."""
    out, i = [], 0
    while i < len(label):
        if label[i] == "_":
            if label[i + 1:i + 2] == "_":
                out.append("_")
                i += 2
                continue
            i += 1
            continue
        out.append(label[i])
        i += 1
    return "".join(out)


def call(bus, path, interface, method, args, reply):
    return conn.call_sync(bus, path, interface, method, args, GLib.VariantType(reply),
                          Gio.DBusCallFlags.NONE, 5000, None).unpack()


def read_item():
    bus, path = items[-1]
    props = call(bus, path, "org.freedesktop.DBus.Properties", "GetAll",
                 GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), "(a{sv})")[0]
    menu_path = props.get("Menu", "")
    _, layout = call(bus, menu_path, "com.canonical.dbusmenu", "GetLayout",
                     GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
    entries = []
    for child in layout[2]:
        cid, cprops, _ = child
        entries.append({
            "dbusId": cid,
            "type": cprops.get("type", "standard"),
            "label": shown(cprops.get("label", "")),
            "enabled": cprops.get("enabled", True),
            "visible": cprops.get("visible", True),
            "toggle-type": cprops.get("toggle-type", ""),
            "toggle-state": cprops.get("toggle-state", -1),
        })
    return {
        "title": props.get("Title"),
        "id": props.get("Id"),
        "icon": props.get("IconName"),
        "themePath": props.get("IconThemePath"),
        "status": props.get("Status"),
        "menuPath": menu_path,
        "entries": entries,
    }


def click(index):
    bus, path = items[-1]
    menu_path = call(bus, path, "org.freedesktop.DBus.Properties", "Get",
                     GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Menu")), "(v)")[0]
    _, layout = call(bus, menu_path, "com.canonical.dbusmenu", "GetLayout",
                     GLib.Variant("(iias)", (0, 1, [])), "(u(ia{sv}av))")
    cid = layout[2][index][0]
    conn.call_sync(bus, menu_path, "com.canonical.dbusmenu", "Event",
                   GLib.Variant("(isvu)", (cid, "clicked", GLib.Variant("i", 0), 0)), None,
                   Gio.DBusCallFlags.NONE, 5000, None)
    return {"clicked": cid}


def on_line(channel, condition):
    line = sys.stdin.readline()
    if not line:
        loop.quit()
        return False
    words = line.split()
    try:
        if words == ["items"]:
            answer({"items": [{"bus": b, "path": p} for b, p in items]})
        elif words == ["read"]:
            answer(read_item() if items else {"error": "no item registered"})
        elif len(words) == 2 and words[0] == "click":
            answer(click(int(words[1])) if items else {"error": "no item registered"})
        else:
            answer({"error": "unknown command " + line.strip()})
    except GLib.Error as e:
        answer({"error": e.message})
    return True


def on_bus(connection, name):
    global conn
    conn = connection
    info = Gio.DBusNodeInfo.new_for_xml(WATCHER)
    connection.register_object("/StatusNotifierWatcher", info.interfaces[0], on_call, on_get, None)


loop = GLib.MainLoop()
Gio.bus_own_name(Gio.BusType.SESSION, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE,
                 on_bus, lambda c, n: answer({"ready": True}), lambda c, n: loop.quit())
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                  GLib.IOCondition.IN | GLib.IOCondition.HUP, on_line)
loop.run()

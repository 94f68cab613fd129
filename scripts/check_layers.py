#!/usr/bin/env python3
"""Checks that every #include "..." of our code points down the layer table of DESIGN.md.

Usage: check_layers.py [ROOT]   (ROOT defaults to the repository holding this script)

A core folder includes only itself and lower layers; platform/linux may include core; shell/
includes anything below it and itself, and only shell/ (and bench/) includes shell/. tools/, bench/ and fuzz/
may include any core layer, platform, tools and each other. A test (a file under a tests/ folder)
may include its own layer, the layers below it and the test kit (testing/, and the devbox client
in tools/devbox/); the kit's app-level part, testing/app/, only tests of core/app and above. Includes of files outside these folders (generated headers) are not checked.
Prints each break as FILE: includes "PATH": RULE and exits 1 when there is one.
"""

import pathlib
import re
import sys

# The layer table, lowest first.
LAYERS = [
    "core/base",
    "core/model",
    "core/tunnel",
    "core/commands",
    "core/screen",
    "core/web",
    "core/app",
    "platform/linux",
    "shell",
]
# The test kit's folder; tests of every layer may include it.
TEST_KIT = "testing"
# Free to include any core layer and platform (never shell/).
TOOLS = ["tools", "bench", "fuzz"]
# The kit's app-level part (the devbox-linked fixture builds a Core): for tests of core/app and above.
TEST_KIT_APP = TEST_KIT + "/app"
# Part of the kit for tests: the client that starts the devbox.
TEST_KIT_EXTRA = ["tools/devbox"]

# Tests that still drive their subsystem through core/app's Core (end-to-end against the devbox)
# and so reach above their own layer. They are to move onto the kit's app-level fixture; the list
# only shrinks.
APP_LEVEL_TESTS = {
    "core/commands/tests/exec_devbox_test.cpp",
    "core/commands/tests/exec_service_test.cpp",
    "core/commands/tests/file_service_devbox_test.cpp",
    "core/commands/tests/file_service_test.cpp",
    "core/commands/tests/service_devbox_test.cpp",
    "core/tunnel/tests/connection_test.cpp",
    "core/tunnel/tests/stream_test.cpp",
    "core/tunnel/tests/supervisor_test.cpp",
    "testing/app/zoza_harness.cpp",
    "testing/app/zoza_harness.hpp",
    "core/web/tests/proxy_test.cpp",
    "core/web/tests/browser_stream_test.cpp",
    "core/screen/tests/screen_service_devbox_test.cpp",
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCES = (".cpp", ".hpp", ".h", ".cc", ".in")


def under(path, folder):
    return path == folder or path.startswith(folder + "/")


def layer_of(path):
    """The index of the layer `path` is in, or None."""
    for i, folder in enumerate(LAYERS):
        if under(path, folder):
            return i
    return None


def is_test(path):
    return "/tests/" in "/" + path


def check(source, target, app_level_tests):
    """The rule `source` breaks by including `target`, or None."""
    target_layer = layer_of(target)
    known = target_layer is not None or any(under(target, f) for f in TOOLS + [TEST_KIT])
    if not known:
        return None  # a generated header or a file of no layer
    # The shell's own benchmarks measure it in process, so bench/ may reach it too.
    if under(target, "shell") and not (under(source, "shell") or under(source, "bench")):
        return "only shell/ and bench/ include shell/"
    source_layer = layer_of(source)
    if any(under(source, f) for f in TOOLS):
        return None
    if under(source, TEST_KIT):
        if not under(source, TEST_KIT_APP) and (under(target, TEST_KIT_APP) or (
                target_layer is not None and target_layer >= LAYERS.index("core/app"))):
            return f"{TEST_KIT}/ outside {TEST_KIT_APP}/ includes only the layers below core/app"
        if under(target, TEST_KIT) or any(under(target, f) for f in TEST_KIT_EXTRA) or target_layer is not None:
            return None
        return "the test kit includes only the layers, itself and the devbox client"
    if source_layer is None:
        return None  # outside the table (ui/, scripts/)
    name = LAYERS[source_layer]
    if is_test(source):
        app_layer = LAYERS.index("core/app")
        if under(target, TEST_KIT_APP) and source_layer < app_layer and source not in app_level_tests:
            return f"{TEST_KIT_APP}/ serves only tests of core/app and above"
        if under(target, TEST_KIT) or any(under(target, f) for f in TEST_KIT_EXTRA):
            return None
        if target_layer is not None and target_layer <= source_layer:
            return None
        if source in app_level_tests and target_layer is not None and target_layer <= LAYERS.index("core/app"):
            return None
        return f"a test of {name} includes its own layer, lower layers and {TEST_KIT}/ only"
    if target_layer is None:
        return f"{name} includes no test kit, tools, bench or fuzz code"
    if is_test(target):
        return f"{name} includes no test code"
    if target_layer > source_layer:
        return f"{name} (layer {source_layer}) includes only itself and lower layers, not {LAYERS[target_layer]} (layer {target_layer})"
    return None


def main(argv):
    root = pathlib.Path(argv[1]) if len(argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    app_level = APP_LEVEL_TESTS if len(argv) <= 1 else set()
    breaks = []
    for top in LAYERS + TOOLS + [TEST_KIT]:
        base = root / top
        if not base.is_dir():
            continue
        for file in sorted(base.rglob("*")):
            if not file.is_file() or not file.name.endswith(SOURCES):
                continue
            rel = file.relative_to(root).as_posix()
            if rel.startswith("build/"):
                continue
            for n, line in enumerate(file.read_text(errors="replace").splitlines(), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                rule = check(rel, m.group(1), app_level)
                if rule:
                    breaks.append(f'{rel}:{n}: includes "{m.group(1)}": {rule}')
    for b in breaks:
        print(b, file=sys.stderr)
    if breaks:
        print(f"layer check: {len(breaks)} include(s) break the layer table", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

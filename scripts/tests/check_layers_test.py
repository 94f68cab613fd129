#!/usr/bin/env python3
"""The layer check on small fixture trees: a clean tree passes; each upward include fails with a
message naming the file, the include and the rule."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).resolve().parent.parent / "check_layers.py"


def run_on(files):
    with tempfile.TemporaryDirectory() as root:
        for rel, text in files.items():
            path = pathlib.Path(root, rel)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        done = subprocess.run([sys.executable, str(CHECK), root], capture_output=True, text=True)
        return done.returncode, done.stderr


CLEAN = {
    "core/base/error.hpp": "#pragma once\n#include <string>\n",
    "core/model/zoza_file.hpp": '#include "core/base/error.hpp"\n',
    "core/tunnel/connection.hpp": '#include "core/model/zoza_file.hpp"\n#include "marn_version.hpp"\n',
    "core/app/core.hpp": '#include "core/tunnel/connection.hpp"\n',
    "core/tunnel/tests/frame_test.cpp": '#include "core/tunnel/connection.hpp"\n#include "testing/temp_dir.hpp"\n',
    "platform/linux/x11.hpp": '#include "core/app/core.hpp"\n',
    "shell/app.hpp": '#include "platform/linux/x11.hpp"\n',
    "tools/headless/main.cpp": '#include "core/app/core.hpp"\n',
    "testing/temp_dir.hpp": "#pragma once\n",
    "testing/app/zoza_harness.hpp": '#include "core/app/core.hpp"\n',
    "core/app/tests/core_test.cpp": '#include "testing/app/zoza_harness.hpp"\n',
}


class LayerCheckTest(unittest.TestCase):
    def test_clean_tree_passes(self):
        code, err = run_on(CLEAN)
        self.assertEqual(code, 0, err)

    def test_each_break_is_named(self):
        cases = [
            ("core/tunnel/connection.cpp", '#include "core/app/core.hpp"\n',
             'core/tunnel/connection.cpp:1: includes "core/app/core.hpp": core/tunnel (layer 2) includes only itself '
             "and lower layers, not core/app (layer 6)"),
            ("core/screen/screen.hpp", '#include "core/web/proxy.hpp"\n',
             'core/screen/screen.hpp:1: includes "core/web/proxy.hpp"'),
            ("core/model/x.hpp", '#include "shell/app.hpp"\n', "only shell/ and bench/ include shell/"),
            ("tools/headless/x.cpp", '#include "shell/app.hpp"\n', "only shell/ and bench/ include shell/"),
            ("core/model/tests/x_test.cpp", '#include "core/tunnel/connection.hpp"\n',
             "a test of core/model includes its own layer, lower layers and testing/ only"),
            ("core/base/x.cpp", '#include "testing/temp_dir.hpp"\n', "core/base includes no test kit"),
            ("core/app/x.cpp", '#include "core/tunnel/tests/harness.hpp"\n', "core/app includes no test code"),
            ("core/tunnel/tests/y_test.cpp", '#include "testing/app/zoza_harness.hpp"\n',
             "testing/app/ serves only tests of core/app and above"),
            ("testing/eventually.hpp", '#include "core/app/core.hpp"\n',
             "testing/ outside testing/app/ includes only the layers below core/app"),
        ]
        for rel, text, expected in cases:
            with self.subTest(rel=rel):
                code, err = run_on({**CLEAN, rel: text})
                self.assertEqual(code, 1, err)
                self.assertIn(expected, err)
                self.assertIn("1 include(s) break the layer table", err)


if __name__ == "__main__":
    unittest.main()

"""marn-headless against a control plane on 127.0.0.1 that counts requests and refuses them.

Run with the path of the marn-headless binary in MARN_HEADLESS.
"""

import http.server
import os
import subprocess
import tempfile
import threading
import unittest


class Refusing(http.server.BaseHTTPRequestHandler):
    count = 0

    def _refuse(self):
        type(self).count += 1
        body = b'{"error":"no"}'
        self.send_response(500)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = _refuse
    do_POST = _refuse

    def log_message(self, *args):
        pass


class HeadlessTest(unittest.TestCase):
    def setUp(self):
        Refusing.count = 0
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Refusing)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.temp = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.server.shutdown()
        self.server.server_close()
        self.temp.cleanup()

    def run_headless(self, data_home):
        env = dict(os.environ)
        env["XDG_DATA_HOME"] = data_home
        env["HOME"] = self.temp.name
        env["VANTREL_MARN_API"] = "http://127.0.0.1:%d" % self.server.server_address[1]
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        env.pop("DISPLAY", None)
        return subprocess.run([os.environ["MARN_HEADLESS"]], env=env, capture_output=True, text=True, timeout=120)

    def test_a_data_folder_that_cant_be_made_stops_it_before_any_code(self):
        blocker = os.path.join(self.temp.name, "not-a-folder")
        with open(blocker, "w") as f:
            f.write("x")
        got = self.run_headless(blocker)
        self.assertNotEqual(got.returncode, 0, got.stdout + got.stderr)
        self.assertIn("can't make the data folder", got.stdout)
        self.assertEqual(Refusing.count, 0)

    def test_a_failed_link_exits_non_zero(self):
        got = self.run_headless(os.path.join(self.temp.name, "data"))
        self.assertNotEqual(got.returncode, 0, got.stdout + got.stderr)
        self.assertIn("couldn't link this computer", got.stdout)
        self.assertGreater(Refusing.count, 0)


if __name__ == "__main__":
    unittest.main()

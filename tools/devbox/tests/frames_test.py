"""The devbox's own codec against the byte layouts the app must speak."""

import hashlib
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import frames  # noqa: E402


class DecodeFrames(unittest.TestCase):
    def test_rejects_what_the_protocol_rejects(self):
        cases = [
            ("empty message", b"", "frame too short (0 bytes)"),
            ("four bytes", b"\x04\x00\x00\x00", "frame too short (4 bytes)"),
            ("type 0", b"\x00\x00\x00\x00\x01", "unknown frame type 0x00"),
            ("type 8", b"\x08\x00\x00\x00\x01", "unknown frame type 0x08"),
            ("WINDOW of 3 bytes", b"\x05\x00\x00\x00\x01\x00\x00\x01", "WINDOW payload must be 4 bytes"),
            ("WINDOW of 5 bytes", b"\x05\x00\x00\x00\x01" + b"\x00" * 5, "WINDOW payload must be 4 bytes"),
            ("OPEN_FAIL without reason", b"\x03\x00\x00\x00\x01", "OPEN_FAIL without a reason"),
        ]
        for name, message, error in cases:
            with self.subTest(name):
                with self.assertRaises(frames.FrameError) as caught:
                    frames.decode(message)
                self.assertEqual(str(caught.exception), error)

    def test_reads_payloads(self):
        cases = [
            ("stream id is big-endian", b"\x04\x01\x02\x03\x04abc", (4, 0x01020304, b"abc")),
            ("empty DATA", b"\x04\x00\x00\x00\x07", (4, 7, b"")),
            ("WINDOW credit", b"\x05\x00\x00\x00\x01\x00\x04\x00\x00", (5, 1, 262144)),
            ("unknown reason reads as 1", b"\x03\x00\x00\x00\x01\x09no", (3, 1, (1, "no"))),
            ("reason 3 is kept", b"\x03\x00\x00\x00\x01\x03", (3, 1, (3, ""))),
            ("reason 18 is kept", b"\x03\x00\x00\x00\x01\x12x", (3, 1, (18, "x"))),
            ("RESET with a bad byte", b"\x07\x00\x00\x00\x01a\xffb", (7, 1, "a\ufffdb")),
            ("END with stray bytes", b"\x06\x00\x00\x00\x01zz", (6, 1, b"zz")),
        ]
        for name, message, expected in cases:
            with self.subTest(name):
                frame_type, stream_id, value = frames.decode(message)
                if isinstance(value, memoryview):
                    value = bytes(value)
                self.assertEqual((frame_type, stream_id, value), expected)


class EncodeFrames(unittest.TestCase):
    def test_layouts(self):
        cases = [
            ("WINDOW of 262144", frames.encode_window(9, 262144), b"\x05\x00\x00\x00\x09\x00\x04\x00\x00"),
            ("OPEN for a service", frames.encode_open(1, service="exec"), b'\x01\x00\x00\x00\x01{"service":"exec"}'),
            ("OPEN to host and port", frames.encode_open(2, host="a.test", port=443),
             b'\x01\x00\x00\x00\x02{"host":"a.test","port":443}'),
            ("RESET", frames.encode_reset(3, "bye"), b"\x07\x00\x00\x00\x03bye"),
            ("OPEN_FAIL", frames.encode_open_fail(4, 17, "p"), b"\x03\x00\x00\x00\x04\x11p"),
        ]
        for name, got, expected in cases:
            with self.subTest(name):
                self.assertEqual(got, expected)


class Messages(unittest.TestCase):
    def test_framing(self):
        self.assertEqual(frames.encode_message(b""), b"\x00\x00\x00\x00")
        self.assertEqual(frames.encode_message(b"hello"), b"\x00\x00\x00\x05hello")
        buf = frames.encode_message(b"one") + frames.encode_message(b"two") + b"\x00\x00\x00\x09ha"
        first, at = frames.decode_message(buf)
        second, at = frames.decode_message(buf, at)
        self.assertEqual((first, second), (b"one", b"two"))
        self.assertIsNone(frames.decode_message(buf, at))
        self.assertIsNone(frames.decode_message(b"\x00\x00\x00"))
        self.assertIsNone(frames.decode_message(b"\x04\x00\x00\x00"))
        with self.assertRaises(frames.FrameError):
            frames.decode_message(b"\x04\x00\x00\x01")


class Pattern(unittest.TestCase):
    def test_continues_across_offsets(self):
        whole = bytes(frames.pattern(0, 100000))
        self.assertEqual(whole[250:253], b"\xfa\x00\x01")
        self.assertEqual(bytes(frames.pattern(12345, 777)), whole[12345:12345 + 777])
        self.assertEqual(frames.pattern_sha256(100000), hashlib.sha256(whole).hexdigest())
        long = 3 * frames.PATTERN_CHUNK + 5
        joined = b"".join(bytes(frames.pattern(i, min(65536, long - i))) for i in range(0, long, 65536))
        self.assertEqual(frames.pattern_sha256(long), hashlib.sha256(joined).hexdigest())


if __name__ == "__main__":
    unittest.main()

"""The box half's scripted behaviour, seen from an aiohttp client playing the computer."""

import asyncio
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, HERE)

import aiohttp  # noqa: E402

import frames  # noqa: E402

HEADERS = {"authorization": "Bearer cred", "x-vantrel-marn-device": "dev"}


class BoxTest(unittest.IsolatedAsyncioTestCase):
    def setUp(self):
        self.devbox = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "devbox.py"), "--watch-stdin"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        ports = json.loads(self.devbox.stdout.readline())
        self.devbox.stdout.close()
        self.base = "http://127.0.0.1:%d" % ports["http"]
        self.sockets = []

    async def asyncSetUp(self):
        self.session = aiohttp.ClientSession()
        await self.call("device", {"credential": "cred", "device_id": "dev"})

    async def asyncTearDown(self):
        for ws in self.sockets:
            await ws.close()
        await self.session.close()

    def tearDown(self):
        self.devbox.stdin.close()
        self.devbox.wait(10)

    async def call(self, name, body=None, status=200):
        async with self.session.post(self.base + "/devbox/box/" + name, json=body or {}) as r:
            answer = await r.json()
            self.assertEqual(r.status, status, answer)
            return answer

    async def connect(self, hello=True):
        ws = await self.session.ws_connect(self.base + "/zoza", headers=HEADERS, autoping=False)
        self.sockets.append(ws)
        if hello:
            await ws.send_str('{"t":"hello"}')
        return ws

    async def frame(self, ws):
        msg = await asyncio.wait_for(ws.receive(), 10)
        self.assertEqual(msg.type, aiohttp.WSMsgType.BINARY, msg)
        frame_type, stream_id, value = frames.decode(msg.data)
        return frame_type, stream_id, bytes(value) if isinstance(value, memoryview) else value

    async def test_a_stalled_handshake_is_recorded_when_the_computer_gives_up(self):
        await self.call("script", {"queue": [{"stall": True}]})
        with self.assertRaises(asyncio.TimeoutError):
            await asyncio.wait_for(self.session.ws_connect(self.base + "/zoza", headers=HEADERS), 0.5)
        record = await self.call("wait", {"conn": 1, "until": "closed"})
        self.assertEqual([e["what"] for e in record["events"]], ["stalled", "gave up while stalled"])
        self.assertEqual(record["controls"], [])

    async def test_a_scripted_welcome_goes_as_written_and_pings_can_go_unanswered(self):
        welcome = '{"boxName":"B","window":262144,"protocol":1,"t":"welcome","extra":true}'
        await self.call("script", {"queue": [{"welcome": welcome, "answer_pings": False}]})
        ws = await self.connect()
        self.assertEqual((await ws.receive()).data, welcome)
        await ws.ping(b"p")
        with self.assertRaises(asyncio.TimeoutError):
            await asyncio.wait_for(ws.receive(), 0.3)
        record = await self.call("connection")
        self.assertEqual(record["pings"], 1)
        self.assertEqual(record["pongs_sent"], 0)

    async def test_stream_misbehaviour_on_request(self):
        ws = await self.connect()
        await ws.receive()
        flood = await self.call("flood", {"count": 50, "service": "exec"})
        self.assertEqual(flood["ids"], list(range(1, 51)))
        for _ in range(50):
            frame_type, stream_id, _ = await self.frame(ws)
            self.assertEqual(frame_type, frames.OPEN)
            await ws.send_bytes(frames.encode(frames.OPEN_OK, stream_id))

        # Reusing an id is refused unless asked for; the computer's RESET then ends the stream.
        await self.call("open", {"id": 5, "service": "exec"}, status=409)
        await self.call("open", {"id": 5, "service": "exec", "reuse": True})
        self.assertEqual(await self.frame(ws), (frames.OPEN, 5, '{"service":"exec"}'))
        await ws.send_bytes(frames.encode_reset(5, "duplicate stream id"))
        record = await self.call("wait", {"stream": 5, "until": "reset"})
        self.assertEqual(record["reset"], {"by": "computer", "reason": "duplicate stream id"})

        # More DATA than the credit, when told to.
        sent = await self.call("data", {"stream": 6, "bytes": frames.INITIAL_WINDOW + 1,
                                        "ignore_credit": True})
        self.assertEqual(sent["credit"], -1)
        got = b""
        while len(got) < frames.INITIAL_WINDOW + 1:
            got += (await self.frame(ws))[2]
        self.assertEqual(got, bytes(frames.pattern(0, len(got))))

        # Frames only the computer should send, sent by the box itself.
        await self.call("send", {"frame": {"type": frames.OPEN_OK, "id": 7}})
        self.assertEqual(await self.frame(ws), (frames.OPEN_OK, 7, b""))

        # A framed JSON message.
        await self.call("message", {"stream": 8, "json": {"t": "exec"}})
        self.assertEqual((await self.frame(ws))[2], b'\x00\x00\x00\x0d\x00{"t":"exec"}')

        # Repeated full WINDOWs, for a credit flood.
        await self.call("window", {"stream": 9, "credit": 0xFFFFFFFF, "repeat": 3})
        for _ in range(3):
            self.assertEqual(await self.frame(ws), (frames.WINDOW, 9, 0xFFFFFFFF))

    async def test_the_computers_faults_are_recorded(self):
        ws = await self.connect()
        await ws.receive()
        await self.call("open", {"service": "files"})
        await self.frame(ws)
        await ws.send_bytes(frames.encode(frames.OPEN_OK, 1))
        await ws.send_bytes(frames.encode(frames.DATA, 1, b"x" * (frames.MAX_DATA + 1)))
        await ws.send_bytes(b"\x01\x02")
        await ws.send_bytes(frames.encode(frames.DATA, 4242, b"x"))
        await ws.send_bytes(frames.encode(frames.OPEN, 3, b"{}"))
        await ws.send_str("not json")
        await ws.send_bytes(frames.encode(frames.END, 1))
        await ws.send_bytes(frames.encode(frames.DATA, 1, b"late"))
        await self.call("wait", {"stream": 1, "until": "received", "count": frames.MAX_DATA + 5})
        record = await self.call("connection")
        self.assertEqual([v["what"] for v in record["violations"]], [
            "DATA frame of 32769 bytes (more than 32768)",
            "undecodable frame: frame too short (2 bytes)",
            "DATA for stream 4242, which the box never opened",
            "the computer sent OPEN for stream 3",
            "control message is not JSON",
            "DATA after END",
        ])

    async def test_closes_and_drops(self):
        await self.call("script", {"queue": [{"on_hello": {"close": 4401, "reason": "revoked"}}]})
        ws = await self.connect()
        await ws.receive()
        msg = await ws.receive()
        self.assertEqual((msg.type, msg.data, msg.extra), (aiohttp.WSMsgType.CLOSE, 4401, "revoked"))
        record = await self.call("wait", {"until": "closed"})
        self.assertEqual(record["close_sent"]["code"], 4401)

        # The computer's own unlink and close are recorded in order.
        ws = await self.connect()
        await ws.receive()
        await ws.send_str('{"t":"unlink"}')
        await ws.close(code=1000, message=b"stopped")
        record = await self.call("wait", {"until": "closed"})
        self.assertEqual([c["text"] for c in record["controls"]], ['{"t":"hello"}', '{"t":"unlink"}'])
        self.assertEqual((record["close_received"]["code"], record["close_received"]["reason"]),
                         (1000, "stopped"))

        # A drop in the middle of a transfer ends the stream's sender too.
        ws = await self.connect()
        await ws.receive()
        opened = await self.call("open", {"service": "exec"})
        await self.frame(ws)
        await ws.send_bytes(frames.encode(frames.OPEN_OK, opened["id"]))
        await self.call("data", {"stream": opened["id"], "bytes": 10_000_000, "wait": False})
        await self.frame(ws)
        await self.call("drop")
        while (await ws.receive()).type == aiohttp.WSMsgType.BINARY:
            pass
        record = await self.call("stream", {"stream": opened["id"]})
        self.assertEqual((record["state"], record["pending"]), ("closed", 0))
        await self.call("open", {"service": "exec"}, status=409)

    async def test_a_box_that_stops_reading_backs_the_computer_up(self):
        ws = await self.connect()
        await ws.receive()
        await self.call("open", {"service": "exec"})
        await self.frame(ws)
        await self.call("behave", {"read": False})
        chunk = frames.encode(frames.DATA, 1, b"x" * 32768)

        async def flood():
            for _ in range(2000):  # 64 MiB: more than any socket buffers
                await ws.send_bytes(chunk)

        writer = asyncio.ensure_future(flood())
        done, _ = await asyncio.wait({writer}, timeout=1.0)
        self.assertFalse(done, "the computer's writes should be stuck")
        await self.call("behave", {"read": True})
        await asyncio.wait_for(writer, 30)
        record = await self.call("wait", {"stream": 1, "until": "received", "count": 2000 * 32768})
        self.assertEqual(record["received"], 2000 * 32768)

    async def test_bulk_speaks_service_messages(self):
        # The computer plays a file service: push answers "ready", takes binary messages until
        # "end", then answers "ok"; pull answers with two binary messages and ends.
        ws = await self.connect()
        await ws.receive()

        async def file_service():
            buffers, pushed = {}, {}
            while True:
                msg = await ws.receive()
                if msg.type != aiohttp.WSMsgType.BINARY:
                    return pushed
                frame_type, stream_id, value = frames.decode(msg.data)
                if frame_type == frames.OPEN:
                    await ws.send_bytes(frames.encode(frames.OPEN_OK, stream_id))
                    buffers[stream_id] = b""
                    continue
                if frame_type != frames.DATA:
                    continue
                await ws.send_bytes(frames.encode_window(stream_id, len(value)))
                buffers[stream_id] += bytes(value)
                while (got := frames.decode_message(buffers[stream_id])) is not None:
                    payload, at = got
                    buffers[stream_id] = buffers[stream_id][at:]
                    if payload[0] == frames.KIND_BINARY:
                        pushed[stream_id] = pushed.get(stream_id, b"") + payload[1:]
                        continue
                    request = json.loads(payload[1:])
                    if request["t"] == "push":
                        reply = [frames.encode_json_message({"t": "ready"})]
                    elif request["t"] == "end":
                        reply = [frames.encode_json_message({"t": "ok"})]
                    else:
                        reply = [frames.encode_json_message({"t": "file"}),
                                 frames.encode_service_message(frames.KIND_BINARY, b"abc"),
                                 frames.encode_service_message(frames.KIND_BINARY, b"defg")]
                    await ws.send_bytes(frames.encode(frames.DATA, stream_id, b"".join(reply)))
                    if request["t"] in ("end", "pull"):
                        await ws.send_bytes(frames.encode(frames.END, stream_id))

        service = asyncio.ensure_future(file_service())
        push = await self.call("bulk", {"service": "files", "streams": 2, "push": 100000,
                                        "push_framed": 30000, "request": {"t": "push"},
                                        "await_json": "ready", "trailer": {"t": "end"},
                                        "parse": True, "until_end": True, "hash": True})
        self.assertEqual(push["errors"], [])
        self.assertEqual([m["t"] for m in push["streams"][0]["parsed"]["json"]], ["ready", "ok"])
        pull = await self.call("bulk", {"service": "files", "streams": 1, "request": {"t": "pull"},
                                        "parse": True, "until_end": True, "hash": True})
        self.assertEqual(pull["content_received"], 7)
        self.assertEqual(pull["streams"][0]["parsed"]["content_sha256"],
                         hashlib.sha256(b"abcdefg").hexdigest())
        await self.call("drop")
        pushed = await service
        for record in push["streams"]:
            self.assertEqual(pushed[record["id"]], bytes(frames.pattern(0, 100000)))
            self.assertEqual(record["violations"], [])

    async def test_bare_websocket_pushes_and_counts(self):
        ws = await self.session.ws_connect(self.base + "/devbox/bare?hash=1")
        self.sockets.append(ws)
        await ws.send_str("push 100000 30000")
        got = b""
        while True:
            msg = await ws.receive()
            if msg.type == aiohttp.WSMsgType.TEXT:
                self.assertEqual(json.loads(msg.data), {"pushed": 100000})
                break
            got += msg.data
        self.assertEqual(got, bytes(frames.pattern(0, 100000)))
        await ws.send_bytes(b"abc")
        await ws.send_str("stats")
        stats = json.loads((await ws.receive()).data)
        self.assertEqual(stats, {"received": 3, "sha256": hashlib.sha256(b"abc").hexdigest()})


class StateDirTest(unittest.IsolatedAsyncioTestCase):
    async def test_a_paired_computer_outlives_a_restart_without_its_secret_on_disk(self):
        with tempfile.TemporaryDirectory() as state:
            for attempt in ("pair", "reconnect"):
                devbox = subprocess.Popen(
                    [sys.executable, os.path.join(HERE, "devbox.py"), "--watch-stdin",
                     "--state-dir", state], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                base = "http://127.0.0.1:%d" % json.loads(devbox.stdout.readline())["http"]
                devbox.stdout.close()
                try:
                    async with aiohttp.ClientSession() as session:
                        if attempt == "pair":
                            await session.post(base + "/devbox/box/device",
                                               json={"credential": "cred", "device_id": "dev"})
                        ws = await session.ws_connect(base + "/zoza", headers=HEADERS)
                        await ws.close()
                finally:
                    devbox.stdin.close()
                    devbox.wait(10)
            with open(os.path.join(state, "devices.json"), encoding="utf-8") as f:
                stored = f.read()
            self.assertNotIn("cred", stored)
            self.assertIn(hashlib.sha256(b"cred").hexdigest(), stored)
            self.assertEqual(os.stat(os.path.join(state, "devices.json")).st_mode & 0o777, 0o600)


if __name__ == "__main__":
    unittest.main()

"""The box half of the devbox: the zoza endpoint a computer connects to, and the test-control API
that scripts it.

One asyncio loop owns every object here, so nothing needs a lock. Each connection has one reader
(its handler), one small writer for the frames the reader itself must send (WINDOW credit, pongs)
so that the reader never stalls behind a full socket, and one sender task per stream for DATA.
"""

import asyncio
import base64
import collections
import hashlib
import json
import time

from aiohttp import http_websocket, web, WSMsgType

import frames
from control_api import ApiError, api_route

# aiohttp writes a message above this size as two writes (its header, then the payload), which
# is two system calls per DATA frame; one write of both costs one copy and halves the calls.
http_websocket.MSG_SIZE = max(http_websocket.MSG_SIZE, 1 << 20)

DEFAULT_TIMEOUT = 10.0


def now_ms():
    return int(time.time() * 1000)


class Changes:
    """Wakes every waiter whenever recorded state changes; waiters re-check their condition."""

    def __init__(self):
        self._event = None

    def bump(self):
        if self._event is not None:
            self._event.set()
            self._event = None

    async def wait_until(self, condition, timeout, what):
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while True:
            result = condition()
            if result:
                return result
            remaining = deadline - loop.time()
            if remaining <= 0:
                raise ApiError(504, "timed out waiting for %s" % what)
            if self._event is None:
                self._event = asyncio.Event()
            try:
                await asyncio.wait_for(self._event.wait(), remaining)
            except asyncio.TimeoutError:
                pass


async def poll_until(condition, timeout, what, interval=0.002):
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    while not condition():
        if loop.time() >= deadline:
            raise ApiError(504, "timed out waiting for %s" % what)
        await asyncio.sleep(interval)


DEFAULT_SCRIPT = {
    # An HTTP status to answer instead of upgrading (401, 500...), whatever the headers say.
    "status": None,
    # Hold the handshake unanswered until released or the computer gives up.
    "stall": False,
    # The welcome: True for the default one, a text to send as it stands, None for none.
    "welcome": True,
    "answer_pings": True,
    # What to do right after the upgrade and right after hello (and its welcome):
    # None, {"close": code, "reason": text}, {"drop": true} or {"silent": true}.
    "on_upgrade": None,
    "on_hello": None,
}


class Stream:
    """One stream the box opened, with both directions' accounting."""

    def __init__(self, conn, stream_id, target, options):
        self.conn = conn
        self.id = stream_id
        self.target = target
        self.state = "opening"
        self.open_fail = None
        self.reset = None
        self.events = []
        self.violations = []
        self.violation_kinds = set()
        # Computer to box.
        self.keep = bool(options.get("keep", True))
        self.hash = bool(options.get("hash", True))
        self.auto_window = bool(options.get("auto_window", True))
        self.buffer = bytearray()
        self.received = 0
        self.digest = hashlib.sha256()
        self.granted = frames.INITIAL_WINDOW
        self.end_received = False
        self.messages_taken = 0
        # With parse, framed service messages are cut as they come instead of kept: JSON ones
        # are recorded, the others counted (and their contents hashed) by kind.
        self.parse = bool(options.get("parse", False))
        self.parse_buffer = bytearray()
        self.parsed_json = []
        self.parsed_bytes = {}
        self.content_digest = hashlib.sha256()
        # Box to computer.
        self.credit = frames.INITIAL_WINDOW
        self.sent = 0
        self.pending = 0
        self.blocked = False
        self.end_sent = False
        self.windows_received = 0
        self.push_offset = 0
        self.jobs = collections.deque()
        self.wake = asyncio.Event()
        self.sender = asyncio.get_running_loop().create_task(self._send_task())

    # -- state

    @property
    def finished(self):
        return self.state in ("failed", "reset", "closed")

    def note(self, what, **fields):
        entry = {"t_ms": now_ms(), "what": what}
        entry.update(fields)
        self.events.append(entry)

    def violation(self, text, kind=None):
        # One record per kind of fault and stream: a peer that overruns its credit once would
        # otherwise add a record for every frame of a long transfer.
        kind = kind or text
        if kind in self.violation_kinds:
            return
        self.violation_kinds.add(kind)
        self.violations.append(text)
        self.conn.violations.append({"stream": self.id, "what": text, "t_ms": now_ms()})

    def finish(self, state):
        if not self.finished:
            self.state = state
        self.wake.set()
        self.conn.changes.bump()

    def to_json(self, events=True):
        record = {
            "id": self.id,
            "target": self.target,
            "state": self.state,
            "open_fail": self.open_fail,
            "reset": self.reset,
            "end_received": self.end_received,
            "end_sent": self.end_sent,
            "received": self.received,
            "buffered": len(self.buffer),
            "granted": self.granted,
            "uncredited": self.received - (self.granted - frames.INITIAL_WINDOW),
            "credit": self.credit,
            "windows_received": self.windows_received,
            "sent": self.sent,
            "pending": self.pending,
            "blocked": self.blocked,
            "auto_window": self.auto_window,
            "violations": list(self.violations),
        }
        if self.hash:
            record["sha256"] = self.digest.hexdigest()
        if self.parse or self.parsed_json or self.parsed_bytes:
            record["parsed"] = {
                "json": self.parsed_json[-20:],
                "json_count": len(self.parsed_json),
                "bytes": {str(k): v for k, v in sorted(self.parsed_bytes.items())},
            }
            if self.hash:
                record["parsed"]["content_sha256"] = self.content_digest.hexdigest()
        if events:
            record["events"] = list(self.events)
        return record

    # -- frames from the computer

    def on_data(self, payload):
        size = len(payload)
        if self.finished:
            # Frames already on their way when the stream ended are no fault.
            return
        if self.end_received:
            self.violation("DATA after END")
        if size > frames.MAX_DATA:
            self.violation("DATA frame of %d bytes (more than %d)" % (size, frames.MAX_DATA),
                           "oversized DATA")
        self.received += size
        if self.received > self.granted:
            self.violation("credit exceeded: %d bytes received, %d granted"
                           % (self.received, self.granted), "credit exceeded")
        if self.hash:
            self.digest.update(payload)
        if self.keep:
            self.buffer += payload
        if self.parse:
            self._parse(payload)
        if self.auto_window and size:
            self.conn.grant(self, size)
        self.conn.changes.bump()

    def _parse(self, payload):
        buf = self.parse_buffer
        buf += payload
        start = 0
        while len(buf) - start >= 4:
            (length,) = frames.U32.unpack_from(buf, start)
            if length > frames.MAX_MESSAGE:
                self.violation("message of %d bytes is too large" % length, "huge message")
                buf.clear()
                self.parse = False
                return
            end = start + 4 + length
            if len(buf) < end:
                break
            if length:
                kind = buf[start + 4]
                content = memoryview(buf)[start + 5:end]
                if kind == frames.KIND_JSON:
                    try:
                        self.parsed_json.append(json.loads(bytes(content)))
                    except ValueError:
                        self.violation("a JSON message that is not JSON", "bad JSON message")
                else:
                    self.parsed_bytes[kind] = self.parsed_bytes.get(kind, 0) + len(content)
                    if self.hash:
                        self.content_digest.update(content)
                content.release()
            start = end
        del buf[:start]

    def on_window(self, credit):
        # Counted, not noted: a long transfer brings thousands of them.
        self.credit += credit
        self.windows_received += 1
        self.wake.set()
        self.conn.changes.bump()

    def on_frame(self, frame_type, value):
        if frame_type == frames.OPEN_OK:
            self.note("OPEN_OK")
            if self.state == "opening":
                self.state = "open"
            else:
                self.violation("OPEN_OK in state %s" % self.state)
            self.wake.set()
        elif frame_type == frames.OPEN_FAIL:
            reason, text = value
            self.note("OPEN_FAIL", reason=reason, text=text)
            if self.state != "opening":
                self.violation("OPEN_FAIL in state %s" % self.state)
            self.open_fail = {"reason": reason, "text": text}
            self.finish("failed")
        elif frame_type == frames.END:
            self.note("END")
            if self.end_received:
                self.violation("END twice")
            self.end_received = True
        elif frame_type == frames.RESET:
            self.note("RESET", reason=value)
            if self.reset is None:
                self.reset = {"by": "computer", "reason": value}
            self.finish("reset")
        self.conn.changes.bump()

    # -- what the box sends

    def queue(self, job):
        if self.finished:
            raise ApiError(409, "stream %d is %s" % (self.id, self.state))
        self.jobs.append(job)
        self.pending += job.remaining
        self.wake.set()
        return job

    async def _send_task(self):
        while True:
            while not self.jobs:
                if self.finished:
                    return
                self.wake.clear()
                await self.wake.wait()
            job = self.jobs[0]
            try:
                await self._run(job)
                job.set_done(None)
            except ApiError as err:
                job.set_done(err.text)
            except ConnectionError as err:
                job.set_done("connection gone: %s" % err)
            self.jobs.popleft()
            self.pending -= job.remaining
            job.remaining = 0
            self.blocked = False
            self.conn.changes.bump()

    async def _wait_for(self, condition):
        while not condition():
            if self.finished:
                raise ApiError(409, "stream %d is %s" % (self.id, self.state))
            self.wake.clear()
            await self.wake.wait()

    async def _run(self, job):
        if not job.before_ok:
            await self._wait_for(lambda: self.state != "opening")
        if self.finished:
            raise ApiError(409, "stream %d is %s" % (self.id, self.state))
        if job.kind == "end":
            await self.conn.send_bytes(frames.encode(frames.END, self.id))
            self.end_sent = True
            self.note("END sent")
            return
        head = frames.header(frames.DATA, self.id)
        while job.remaining > 0:
            if self.finished:
                raise ApiError(409, "stream %d is %s" % (self.id, self.state))
            size = min(job.chunk, job.remaining)
            if not job.ignore_credit:
                if self.credit <= 0:
                    self.blocked = True
                    self.conn.changes.bump()
                    await self._wait_for(lambda: self.credit > 0)
                    self.blocked = False
                size = min(size, self.credit)
            payload = job.take(size, self)
            await self.conn.send_bytes(head + payload)
            self.credit -= size
            self.sent += size
            self.pending -= size
            job.remaining -= size
            self.conn.changes.bump()


class SendJob:
    def __init__(self, kind, data=None, count=0, chunk=frames.MAX_DATA, ignore_credit=False,
                 before_ok=False):
        self.kind = kind
        self.data = memoryview(data) if data is not None else None
        self.remaining = len(data) if data is not None else count
        self.chunk = max(1, chunk)
        self.ignore_credit = ignore_credit
        self.before_ok = before_ok
        self.framed = None
        self.done = asyncio.get_running_loop().create_future()

    @classmethod
    def framed_pattern(cls, count, message_size, kind, chunk=frames.MAX_DATA):
        """count pattern bytes cut into framed service messages of message_size bytes each."""
        job = cls("data", count=0, chunk=chunk)
        job.framed = (max(1, message_size), kind)
        job.content_left = count
        job.wire = bytearray()
        messages = -(-count // job.framed[0]) if count else 0
        job.remaining = count + 5 * messages
        return job

    def take(self, size, stream):
        if self.data is not None:
            piece = self.data[:size]
            self.data = self.data[size:]
            return piece
        if self.framed is not None:
            message_size, kind = self.framed
            while len(self.wire) < size and self.content_left:
                n = min(message_size, self.content_left)
                self.wire += frames.encode_message_header(n + 1) + bytes([kind])
                self.wire += frames.pattern(stream.push_offset, n)
                stream.push_offset += n
                self.content_left -= n
            piece = bytes(self.wire[:size])
            del self.wire[:size]
            return piece
        piece = frames.pattern(stream.push_offset, size)
        stream.push_offset += size
        return piece

    def set_done(self, error):
        if not self.done.done():
            self.done.set_result(error)


class Connection:
    """One request to the zoza endpoint: refused, stalled or upgraded, with everything seen."""

    def __init__(self, box, conn_id, request, script):
        self.box = box
        self.changes = box.changes
        self.id = conn_id
        self.secure = request.secure
        self.path = request.path_qs
        self.remote = request.remote
        self.headers = {}
        for name, value in request.headers.items():
            key = name.lower()
            self.headers[key] = value if key not in self.headers else self.headers[key] + ", " + value
        self.script = script
        self.state = "handshake"
        self.status = None
        self.started_ms = now_ms()
        self.upgraded_ms = None
        self.ended_ms = None
        self.hello = None
        self.controls = []
        self.events = []
        self.pings = []
        self.pongs = []
        self.close_received = None
        self.close_sent = None
        self.dropped = False
        self.violations = []
        self.streams = {}
        self.next_id = 1
        self.answer_pings = script["answer_pings"]
        self.silent = False
        self.ws = None
        self.transport = request.transport
        self.released = asyncio.Event()
        self._credits = {}
        self._pongs_due = collections.deque()
        self._outbox_wake = asyncio.Event()
        self._outbox_task = None
        self.messages_before_hello = 0
        self.pongs_sent = 0
        # Cleared while the box stops reading, so that the computer's socket backs up.
        self.reading = asyncio.Event()
        self.reading.set()

    @property
    def open(self):
        return self.state == "open"

    def note(self, what, **fields):
        entry = {"t_ms": now_ms(), "what": what}
        entry.update(fields)
        self.events.append(entry)
        self.changes.bump()

    def violation(self, text):
        self.violations.append({"what": text, "t_ms": now_ms()})
        self.changes.bump()

    def to_json(self, full=True):
        record = {
            "id": self.id,
            "secure": self.secure,
            "path": self.path,
            "remote": self.remote,
            "headers": self.headers,
            "state": self.state,
            "status": self.status,
            "started_ms": self.started_ms,
            "upgraded_ms": self.upgraded_ms,
            "ended_ms": self.ended_ms,
            "hello": self.hello,
            "close_received": self.close_received,
            "close_sent": self.close_sent,
            "dropped": self.dropped,
            "silent": self.silent,
            "answer_pings": self.answer_pings,
            "reading": self.reading.is_set(),
            "pings": len(self.pings),
            "pongs": len(self.pongs),
            "pongs_sent": self.pongs_sent,
            "violations": list(self.violations),
            "streams": sorted(self.streams),
        }
        if full:
            record["controls"] = list(self.controls)
            record["events"] = list(self.events)
            record["ping_log"] = list(self.pings)
            record["pong_log"] = list(self.pongs)
        return record

    # -- sending

    async def send_bytes(self, data):
        if self.silent or not self.open:
            raise ConnectionError("the connection is %s" % ("silent" if self.silent else self.state))
        await self.ws.send_bytes(data)

    async def send_str(self, text):
        if self.silent or not self.open:
            raise ConnectionError("the connection is %s" % ("silent" if self.silent else self.state))
        await self.ws.send_str(text)

    def grant(self, stream, credit):
        """Queues WINDOW credit for the outbox writer; credits for one stream coalesce."""
        self._credits[stream.id] = self._credits.get(stream.id, 0) + credit
        self._outbox_wake.set()

    def due_pong(self, payload):
        self._pongs_due.append(payload)
        self._outbox_wake.set()

    async def _outbox(self):
        # Only this task writes what the reader asked for, so the reader keeps reading while the
        # socket towards the computer is full; otherwise both sides could wait on each other.
        try:
            while self.open:
                self._outbox_wake.clear()
                while self._pongs_due:
                    payload = self._pongs_due.popleft()
                    if not self.silent:
                        await self.ws.pong(payload)
                        self.pongs_sent += 1
                        self.note("pong sent", payload=b64(payload))
                while self._credits and not self.silent:
                    stream_id, credit = self._credits.popitem()
                    stream = self.streams.get(stream_id)
                    while credit > 0:
                        piece = min(credit, 0xFFFFFFFF)
                        await self.ws.send_bytes(frames.encode_window(stream_id, piece))
                        if stream is not None:
                            stream.granted += piece
                        credit -= piece
                if self.silent:
                    self._credits.clear()
                if not self._pongs_due and not self._credits:
                    await self._outbox_wake.wait()
        except ConnectionError:
            pass

    async def close_with(self, code, reason):
        if not self.open or self.close_sent is not None:
            raise ApiError(409, "connection %d is %s" % (self.id, self.state))
        self.close_sent = {"code": code, "reason": reason, "t_ms": now_ms()}
        self.note("close sent", code=code, reason=reason)
        await self.ws._writer.close(code, reason.encode("utf-8"))
        # The computer answers the close; if it never does, the connection goes anyway.
        asyncio.get_running_loop().call_later(10, self._abort_if_open)

    def drop(self):
        if self.transport is not None and not self.transport.is_closing():
            self.dropped = True
            self.note("dropped")
            self.transport.abort()

    def _abort_if_open(self):
        if self.state != "closed" and self.transport is not None:
            self.transport.abort()

    async def apply(self, action):
        if not action:
            return
        if action.get("drop"):
            self.drop()
        elif action.get("silent"):
            self.silent = True
            self.note("silent")
        elif action.get("read") is False:
            self.set_reading(False)
        elif "close" in action:
            await self.close_with(int(action["close"]), str(action.get("reason", "")))

    def set_reading(self, on):
        if on == self.reading.is_set() or self.transport is None:
            return
        if on:
            self.reading.set()
            self.transport.resume_reading()
        else:
            self.reading.clear()
            self.transport.pause_reading()
        self.note("reading" if on else "not reading")

    # -- reading

    async def serve(self, ws):
        self.ws = ws
        self.state = "open"
        self.upgraded_ms = now_ms()
        self.note("upgraded")
        self._outbox_task = asyncio.get_running_loop().create_task(self._outbox())
        try:
            await self.apply(self.script.get("on_upgrade"))
            while True:
                while not self.reading.is_set() and not self.transport.is_closing():
                    try:
                        await asyncio.wait_for(self.reading.wait(), 0.1)
                    except asyncio.TimeoutError:
                        pass
                msg = await ws.receive()
                if msg.type == WSMsgType.BINARY:
                    if self.hello is None:
                        self.messages_before_hello += 1
                        if self.messages_before_hello == 1:
                            self.violation("a frame came before hello")
                    self.on_frame(msg.data)
                elif msg.type == WSMsgType.TEXT:
                    await self.on_text(msg.data)
                elif msg.type == WSMsgType.PING:
                    self.pings.append({"t_ms": now_ms(), "payload": b64(msg.data)})
                    self.changes.bump()
                    if self.answer_pings and not self.silent:
                        self.due_pong(msg.data)
                elif msg.type == WSMsgType.PONG:
                    self.pongs.append({"t_ms": now_ms(), "payload": b64(msg.data)})
                    self.changes.bump()
                elif msg.type == WSMsgType.CLOSE:
                    self.close_received = {"code": msg.data, "reason": msg.extra or "",
                                           "t_ms": now_ms()}
                    self.note("close received", code=msg.data, reason=msg.extra or "")
                    if self.close_sent is None and not self.silent:
                        await ws.close(code=msg.data if msg.data else 1000)
                    break
                elif msg.type == WSMsgType.ERROR:
                    self.note("error", text=str(msg.data))
                    self.violation("websocket error: %s" % msg.data)
                    break
                else:
                    # CLOSING or CLOSED: the socket is gone.
                    break
        except ConnectionError as err:
            self.note("error", text=str(err))
        finally:
            # Keep aiohttp from sending a close frame of its own after ours or after silence.
            ws._closed = True
            self.state = "closed"
            self.ended_ms = now_ms()
            if self.silent:
                await self._linger()
            if self.transport is not None and not self.transport.is_closing():
                self.transport.close()
            self._outbox_wake.set()
            if self._outbox_task is not None:
                self._outbox_task.cancel()
            for stream in self.streams.values():
                stream.finish("closed")
            self.note("ended")

    async def _linger(self):
        # A silent box answers nothing, not even the close: wait for the computer to give up.
        for _ in range(1200):
            if self.transport is None or self.transport.is_closing():
                return
            await asyncio.sleep(0.05)

    async def on_text(self, text):
        entry = {"t_ms": now_ms(), "text": text}
        try:
            entry["json"] = json.loads(text)
        except ValueError:
            self.violation("control message is not JSON")
        self.controls.append(entry)
        parsed = entry.get("json")
        is_hello = isinstance(parsed, dict) and parsed.get("t") == "hello"
        if self.hello is None and not is_hello:
            self.violation("the first control message was not hello")
        self.changes.bump()
        if is_hello and self.hello is None:
            self.hello = parsed
            welcome = self.script.get("welcome")
            if welcome is True:
                welcome = json.dumps({"t": "welcome", "protocol": 1,
                                      "boxName": self.box.shared.box_name,
                                      "window": frames.INITIAL_WINDOW}, separators=(",", ":"))
            if welcome is not None and not self.silent:
                await self.send_str(welcome)
                self.note("welcome sent", text=welcome)
            await self.apply(self.script.get("on_hello"))

    def on_frame(self, message):
        try:
            frame_type, stream_id, value = frames.decode(message)
        except frames.FrameError as err:
            self.violation("undecodable frame: %s" % err)
            return
        stream = self.streams.get(stream_id)
        if frame_type == frames.OPEN:
            self.violation("the computer sent OPEN for stream %d" % stream_id)
            return
        if stream is None:
            self.violation("%s for stream %d, which the box never opened"
                           % (frames.TYPE_NAMES[frame_type], stream_id))
            return
        if frame_type == frames.DATA:
            stream.on_data(value)
        elif frame_type == frames.WINDOW:
            if not stream.finished:
                stream.on_window(value)
        else:
            stream.on_frame(frame_type, value)

    # -- streams

    def open_stream(self, body, stream_id=None):
        if stream_id is None:
            stream_id = body.get("id")
        if stream_id is None:
            while self.next_id in self.streams:
                self.next_id += 1
            stream_id = self.next_id
        stream_id = int(stream_id)
        if stream_id < 0 or stream_id > 0xFFFFFFFF:
            raise ApiError(400, "stream id %d does not fit 32 bits" % stream_id)
        self.next_id = max(self.next_id, stream_id + 1)
        target, payload = open_payload(body)
        old = self.streams.get(stream_id)
        if old is not None:
            if not body.get("reuse"):
                raise ApiError(409, "stream %d was opened already (send reuse to open it again)"
                               % stream_id)
            old.note("OPEN sent again", payload=payload.decode("utf-8", "replace"))
            return old, frames.encode(frames.OPEN, stream_id, payload)
        stream = Stream(self, stream_id, target, body)
        self.streams[stream_id] = stream
        stream.note("OPEN sent", payload=payload.decode("utf-8", "replace"))
        return stream, frames.encode(frames.OPEN, stream_id, payload)


def open_payload(body):
    if "payload" in body:
        text = body["payload"]
        try:
            target = json.loads(text)
        except ValueError:
            target = text
        return target, text.encode("utf-8")
    target = {}
    for key in ("host", "port", "service"):
        if key in body:
            target[key] = body[key]
    return target, json.dumps(target, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


def b64(data):
    return base64.b64encode(bytes(data)).decode("ascii")


def unb64(text):
    try:
        return base64.b64decode(text, validate=True)
    except ValueError as err:
        raise ApiError(400, "bad base64: %s" % err)


class Box:
    def __init__(self, shared):
        self.shared = shared
        self.changes = Changes()
        self.connections = []
        self.default_script = dict(DEFAULT_SCRIPT)
        self.script_queue = collections.deque()

    def next_script(self):
        script = dict(self.default_script)
        if self.script_queue:
            script.update(self.script_queue.popleft())
        return script

    def connection(self, body, need_open=True):
        conn_id = body.get("conn")
        if conn_id is not None:
            for conn in self.connections:
                if conn.id == int(conn_id):
                    if need_open and not conn.open:
                        raise ApiError(409, "connection %d is %s" % (conn.id, conn.state))
                    return conn
            raise ApiError(404, "no connection %s" % conn_id)
        candidates = [c for c in self.connections if c.open] if need_open else self.connections
        if not candidates:
            raise ApiError(409, "no open connection" if need_open else "no connection yet")
        return candidates[-1]

    def stream(self, body, need_open=False):
        conn = self.connection(body, need_open=need_open)
        stream_id = body.get("stream")
        if stream_id is None:
            raise ApiError(400, "stream is missing")
        stream = conn.streams.get(int(stream_id))
        if stream is None:
            raise ApiError(404, "no stream %s on connection %d" % (stream_id, conn.id))
        return conn, stream

    # -- the zoza endpoint

    async def zoza(self, request):
        script = self.next_script()
        conn = Connection(self, len(self.connections) + 1, request, script)
        self.connections.append(conn)
        self.changes.bump()

        if script.get("stall"):
            conn.state = "stalled"
            conn.note("stalled")
            while not conn.released.is_set():
                if request.transport is None or request.transport.is_closing():
                    conn.state = "closed"
                    conn.ended_ms = now_ms()
                    conn.note("gave up while stalled")
                    return web.Response(status=408)
                try:
                    await asyncio.wait_for(conn.released.wait(), 0.05)
                except asyncio.TimeoutError:
                    pass
            conn.note("released")
            if request.transport is None or request.transport.is_closing():
                # Released just after the computer gave up: there is nothing left to upgrade.
                conn.state = "closed"
                conn.ended_ms = now_ms()
                conn.note("gave up while stalled")
                return web.Response(status=408)

        status = script.get("status")
        if status is None and not self.shared.accepts(conn.headers.get("authorization"),
                                                      conn.headers.get("x-vantrel-marn-device")):
            status = 401
        if status is not None:
            conn.status = int(status)
            conn.state = "refused"
            conn.ended_ms = now_ms()
            self.changes.bump()
            return web.json_response({"error": "refused by the devbox"}, status=int(status))

        ws = web.WebSocketResponse(autoping=False, autoclose=False, compress=False,
                                   max_msg_size=16 * 1024 * 1024)
        await ws.prepare(request)
        conn.status = 101
        await conn.serve(ws)
        return ws

    # -- the test-control API

    async def api_device(self, body):
        credential = need(body, "credential", str)
        if body.get("remove"):
            self.shared.devices.pop(credential, None)
        else:
            self.shared.devices[credential] = need(body, "device_id", str)
        return {"devices": len(self.shared.devices)}

    async def api_script(self, body):
        if body.get("reset"):
            self.default_script = dict(DEFAULT_SCRIPT)
            self.script_queue.clear()
        for key, value in body.get("default", {}).items():
            self.default_script[check_script_key(key)] = value
        for entry in body.get("queue", []):
            for key in entry:
                check_script_key(key)
            self.script_queue.append(dict(entry))
        return {"default": self.default_script, "queue": list(self.script_queue)}

    async def api_release(self, body):
        count = 0
        for conn in self.connections:
            if conn.state == "stalled":
                conn.released.set()
                count += 1
        return {"released": count}

    async def api_connections(self, body):
        return {"connections": [c.to_json(full=bool(body.get("full"))) for c in self.connections]}

    async def api_connection(self, body):
        return self.connection(body, need_open=False).to_json()

    async def api_wait(self, body):
        until = need(body, "until", str)
        count = int(body.get("count", 1))
        timeout = float(body.get("timeout", DEFAULT_TIMEOUT))
        if until == "connections":
            await self.changes.wait_until(lambda: len(self.connections) >= count, timeout,
                                          "%d connections" % count)
            return {"connections": [c.to_json(full=False) for c in self.connections]}
        if "stream" in body:
            conn, stream = self.stream(body)
            condition = stream_condition(stream, until, count)
            await self.changes.wait_until(condition, timeout, "stream %d %s" % (stream.id, until))
            return stream.to_json()
        conn = self.connection(body, need_open=False)
        condition = connection_condition(conn, until, count)
        await self.changes.wait_until(condition, timeout, "connection %d %s" % (conn.id, until))
        return conn.to_json()

    async def api_send(self, body):
        conn = self.connection(body)
        if "text" in body:
            await conn.send_str(body["text"])
        elif "json" in body:
            await conn.send_str(json.dumps(body["json"], separators=(",", ":")))
        elif "binary" in body:
            await conn.send_bytes(unb64(body["binary"]))
        elif "text_base64" in body:
            # A text message of any bytes, UTF-8 or not, to see the computer refuse bad text.
            if conn.silent or not conn.open:
                raise ConnectionError("the connection is %s" % ("silent" if conn.silent else conn.state))
            await conn.ws._writer.send(unb64(body["text_base64"]), binary=False)
        elif "ping" in body:
            if conn.silent:
                raise ApiError(409, "connection %d is silent" % conn.id)
            await conn.ws.ping(unb64(body["ping"]))
            conn.note("ping sent", payload=body["ping"])
        elif "frame" in body:
            frame = body["frame"]
            payload = unb64(frame.get("payload", ""))
            await conn.send_bytes(frames.encode(int(frame["type"]), int(frame["id"]), payload))
        else:
            raise ApiError(400, "nothing to send (text, json, binary, text_base64, ping or frame)")
        return {"sent": True}

    async def api_behave(self, body):
        conn = self.connection(body)
        if "answer_pings" in body:
            conn.answer_pings = bool(body["answer_pings"])
        if "silent" in body:
            conn.silent = bool(body["silent"])
        if "read" in body:
            conn.set_reading(bool(body["read"]))
        conn.note("behave", answer_pings=conn.answer_pings, silent=conn.silent,
                  read=conn.reading.is_set())
        return conn.to_json(full=False)

    async def api_close(self, body):
        conn = self.connection(body)
        await conn.close_with(int(body.get("code", 1000)), str(body.get("reason", "")))
        if body.get("wait", True):
            await self.changes.wait_until(lambda: conn.state == "closed",
                                          float(body.get("timeout", DEFAULT_TIMEOUT)),
                                          "connection %d to close" % conn.id)
        return conn.to_json(full=False)

    async def api_drop(self, body):
        conn = self.connection(body)
        conn.drop()
        await self.changes.wait_until(lambda: conn.state == "closed", DEFAULT_TIMEOUT,
                                      "connection %d to close" % conn.id)
        return conn.to_json(full=False)

    async def api_open(self, body):
        conn = self.connection(body)
        stream, message = conn.open_stream(body)
        await conn.send_bytes(message)
        if body.get("wait"):
            await self.changes.wait_until(lambda: stream.state != "opening",
                                          float(body.get("timeout", DEFAULT_TIMEOUT)),
                                          "an answer to OPEN %d" % stream.id)
        return stream.to_json()

    async def api_flood(self, body):
        conn = self.connection(body)
        count = int(need(body, "count", int))
        first = body.get("first_id")
        ids = []
        for i in range(count):
            stream_id = None if first is None else int(first) + i
            stream, message = conn.open_stream(body, stream_id=stream_id)
            await conn.send_bytes(message)
            ids.append(stream.id)
        if body.get("wait"):
            await self.changes.wait_until(
                lambda: all(conn.streams[i].state != "opening" for i in ids),
                float(body.get("timeout", DEFAULT_TIMEOUT)), "answers to %d OPENs" % count)
        states = collections.Counter(conn.streams[i].state for i in ids)
        return {"ids": ids, "states": dict(states)}

    async def _finish_job(self, body, stream, job):
        if not body.get("wait", True):
            return stream.to_json()
        timeout = float(body.get("timeout", 60.0))
        try:
            error = await asyncio.wait_for(asyncio.shield(job.done), timeout)
        except asyncio.TimeoutError:
            raise ApiError(504, "timed out sending on stream %d (%d bytes left, credit %d)"
                           % (stream.id, job.remaining, stream.credit))
        if error is not None:
            raise ApiError(409, error)
        return stream.to_json()

    def _job(self, body, kind, data=None, count=0):
        return SendJob(kind, data=data, count=count,
                       chunk=int(body.get("chunk", frames.MAX_DATA)),
                       ignore_credit=bool(body.get("ignore_credit")),
                       before_ok=bool(body.get("before_ok")))

    async def api_data(self, body):
        conn, stream = self.stream(body, need_open=True)
        if "base64" in body:
            job = self._job(body, "data", data=unb64(body["base64"]))
        else:
            job = self._job(body, "data", count=int(need(body, "bytes", int)))
        stream.queue(job)
        if body.get("end"):
            end = stream.queue(self._job(body, "end"))
            await self._finish_job(body, stream, job)
            return await self._finish_job(body, stream, end)
        return await self._finish_job(body, stream, job)

    async def api_message(self, body):
        conn, stream = self.stream(body, need_open=True)
        kind = int(body.get("kind", frames.KIND_JSON))
        if "json" in body:
            payload = json.dumps(body["json"], separators=(",", ":"),
                                 ensure_ascii=False).encode("utf-8")
        elif "text" in body:
            payload = body["text"].encode("utf-8")
        elif "base64" in body:
            payload = unb64(body["base64"])
        else:
            raise ApiError(400, "no message (json, text or base64)")
        job = stream.queue(self._job(body, "data", data=frames.encode_service_message(kind, payload)))
        if body.get("end"):
            end = stream.queue(self._job(body, "end"))
            await self._finish_job(body, stream, job)
            return await self._finish_job(body, stream, end)
        return await self._finish_job(body, stream, job)

    async def api_end(self, body):
        conn, stream = self.stream(body, need_open=True)
        job = stream.queue(self._job(body, "end"))
        return await self._finish_job(body, stream, job)

    async def api_reset(self, body):
        conn, stream = self.stream(body, need_open=True)
        reason = str(body.get("reason", ""))
        await conn.send_bytes(frames.encode_reset(stream.id, reason))
        stream.note("RESET sent", reason=reason)
        if stream.reset is None and not stream.finished:
            stream.reset = {"by": "box", "reason": reason}
        stream.finish("reset")
        return stream.to_json()

    async def api_window(self, body):
        conn, stream = self.stream(body, need_open=True)
        credit = int(need(body, "credit", int))
        if credit < 0 or credit > 0xFFFFFFFF:
            raise ApiError(400, "credit %d does not fit 32 bits" % credit)
        repeat = int(body.get("repeat", 1))
        message = frames.encode_window(stream.id, credit)
        for _ in range(repeat):
            await conn.send_bytes(message)
            stream.granted += credit
        stream.note("WINDOW sent", credit=credit, repeat=repeat)
        conn.changes.bump()
        return stream.to_json()

    async def api_stream(self, body):
        conn, stream = self.stream(body)
        if "keep" in body:
            stream.keep = bool(body["keep"])
        if "auto_window" in body:
            stream.auto_window = bool(body["auto_window"])
            owed = stream.received - (stream.granted - frames.INITIAL_WINDOW)
            if stream.auto_window and owed > 0 and conn.open and not stream.finished:
                conn.grant(stream, owed)
        return stream.to_json(events=body.get("events", True))

    async def api_receive(self, body):
        conn, stream = self.stream(body)
        wanted = body.get("bytes")
        if wanted is not None:
            await self.changes.wait_until(
                lambda: len(stream.buffer) >= int(wanted) or stream.end_received or stream.finished,
                float(body.get("timeout", DEFAULT_TIMEOUT)),
                "%s bytes on stream %d" % (wanted, stream.id))
        limit = body.get("max")
        size = len(stream.buffer) if limit is None else min(int(limit), len(stream.buffer))
        data = bytes(stream.buffer[:size])
        del stream.buffer[:size]
        record = stream.to_json(events=False)
        record["base64"] = b64(data)
        return record

    async def api_messages(self, body):
        conn, stream = self.stream(body)
        count = int(body.get("count", 1))
        timeout = float(body.get("timeout", DEFAULT_TIMEOUT))

        def complete():
            found, start = 0, 0
            try:
                while found < count:
                    got = frames.decode_message(stream.buffer, start)
                    if got is None:
                        break
                    start = got[1]
                    found += 1
            except frames.FrameError:
                return True
            return found >= count or stream.end_received or stream.finished

        await self.changes.wait_until(complete, timeout,
                                      "%d messages on stream %d" % (count, stream.id))
        messages, start, error = [], 0, None
        while True:
            try:
                got = frames.decode_message(stream.buffer, start)
            except frames.FrameError as err:
                error = str(err)
                break
            if got is None:
                break
            payload, start = got
            messages.append(describe_message(payload))
        del stream.buffer[:start]
        stream.messages_taken += len(messages)
        record = stream.to_json(events=False)
        record["messages"] = messages
        record["error"] = error
        return record

    async def api_bulk(self, body):
        """Opens K streams, pushes N pattern bytes on each and takes what comes back, timing it."""
        conn = self.connection(body)
        count = int(body.get("streams", 1))
        push = int(body.get("push", 0))
        expect = int(body.get("expect", 0))
        until_end = bool(body.get("until_end", False))
        timeout = float(body.get("timeout", 60.0))
        options = {"keep": False, "hash": bool(body.get("hash", False)), "auto_window": True,
                   "parse": bool(body.get("parse", False))}
        options.update({k: body[k] for k in ("host", "port", "service", "payload") if k in body})
        streams = []
        for _ in range(count):
            stream, message = conn.open_stream(options)
            await conn.send_bytes(message)
            streams.append(stream)
        await self.changes.wait_until(lambda: all(s.state != "opening" for s in streams), timeout,
                                      "answers to %d OPENs" % count)
        failed = [s.to_json() for s in streams if s.state != "open"]
        if failed:
            raise ApiError(409, "streams did not open: %s" % json.dumps(failed[:3]))
        loop = asyncio.get_running_loop()
        started, cpu_started = loop.time(), time.process_time()
        jobs = []
        chunk = int(body.get("chunk", frames.MAX_DATA))
        request, await_json, trailer = body.get("request"), body.get("await_json"), body.get("trailer")
        push_framed = body.get("push_framed")

        def json_job(value):
            text = json.dumps(value, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
            return SendJob("data", data=frames.encode_service_message(frames.KIND_JSON, text),
                           chunk=chunk)

        async def feed(stream):
            if request is not None:
                jobs.append(stream.queue(json_job(request)))
            if await_json is not None:
                await poll_until(lambda: stream.finished or stream.end_received or any(
                    isinstance(m, dict) and m.get("t") == await_json for m in stream.parsed_json),
                    timeout, "%s on stream %d" % (await_json, stream.id))
                if stream.finished or stream.end_received:
                    return
            if push and push_framed:
                jobs.append(stream.queue(SendJob.framed_pattern(
                    push, int(push_framed), int(body.get("push_kind", frames.KIND_BINARY)), chunk)))
            elif push:
                jobs.append(stream.queue(SendJob("data", count=push, chunk=chunk)))
            if trailer is not None:
                jobs.append(stream.queue(json_job(trailer)))
            if body.get("end", True):
                jobs.append(stream.queue(SendJob("end")))

        await asyncio.gather(*(feed(stream) for stream in streams))

        def done():
            for stream in streams:
                if stream.finished:
                    continue
                if stream.pending or stream.jobs:
                    return False
                got = sum(stream.parsed_bytes.values()) if stream.parse else stream.received
                if got < expect or (until_end and not stream.end_received):
                    return False
            return True

        # Polled rather than woken by every frame: re-checking K streams per frame would cost
        # more than the transfer it measures.
        await poll_until(done, timeout, "the bulk transfer")
        seconds = max(loop.time() - started, 1e-9)
        cpu = time.process_time() - cpu_started
        received = sum(s.received for s in streams)
        pushed = sum(s.sent for s in streams)
        content = sum(sum(s.parsed_bytes.values()) for s in streams)
        errors = [j.done.result() for j in jobs if j.done.done() and j.done.result()]
        if body.get("reset_after", False):
            for stream in streams:
                if not stream.finished:
                    await conn.send_bytes(frames.encode_reset(stream.id, "bulk done"))
                    stream.reset = {"by": "box", "reason": "bulk done"}
                    stream.finish("reset")
        return {
            "seconds": seconds,
            "devbox_cpu_seconds": cpu,
            "pushed": pushed,
            "received": received,
            "mb_per_s": (pushed + received) / seconds / 1e6,
            "push_mb_per_s": pushed / seconds / 1e6,
            "receive_mb_per_s": received / seconds / 1e6,
            "content_received": content,
            "content_mb_per_s": content / seconds / 1e6,
            "errors": errors,
            "streams": [s.to_json(events=False) for s in streams],
        }

    # -- a bare WebSocket for measuring the ceiling of the same two processes

    async def bare(self, request):
        ws = web.WebSocketResponse(compress=False, max_msg_size=64 * 1024 * 1024)
        await ws.prepare(request)
        received, digest = 0, hashlib.sha256()
        hashing = request.query.get("hash") == "1"
        async for msg in ws:
            if msg.type == WSMsgType.BINARY:
                received += len(msg.data)
                if hashing:
                    digest.update(msg.data)
            elif msg.type == WSMsgType.TEXT:
                words = msg.data.split()
                if words and words[0] == "push":
                    total = int(words[1])
                    chunk = int(words[2]) if len(words) > 2 else frames.MAX_DATA
                    offset = 0
                    while offset < total:
                        size = min(chunk, total - offset)
                        await ws.send_bytes(frames.pattern(offset, size))
                        offset += size
                    await ws.send_str(json.dumps({"pushed": total}))
                elif words and words[0] == "stats":
                    await ws.send_str(json.dumps({"received": received,
                                                  "sha256": digest.hexdigest() if hashing else None}))
            else:
                break
        return ws


def describe_message(payload):
    entry = {"size": len(payload)}
    if payload:
        entry["kind"] = payload[0]
        body = payload[1:]
        entry["base64"] = b64(body)
        if payload[0] in (frames.KIND_JSON, frames.KIND_STDOUT, frames.KIND_STDERR):
            try:
                entry["text"] = body.decode("utf-8")
                if payload[0] == frames.KIND_JSON:
                    entry["json"] = json.loads(entry["text"])
            except ValueError:
                pass
    return entry


def stream_condition(stream, until, count):
    conditions = {
        "answered": lambda: stream.state != "opening",
        "open": lambda: stream.state == "open",
        "end": lambda: stream.end_received or stream.finished,
        "reset": lambda: stream.state in ("reset", "closed"),
        "finished": lambda: stream.finished or (stream.end_received and stream.end_sent),
        "sent": lambda: (not stream.jobs and stream.pending == 0) or stream.finished,
        "blocked": lambda: stream.blocked or stream.finished,
        "received": lambda: stream.received >= count or stream.finished,
        "credit": lambda: stream.credit >= count or stream.finished,
    }
    if until not in conditions:
        raise ApiError(400, "unknown stream condition %s" % until)
    return conditions[until]


def connection_condition(conn, until, count):
    conditions = {
        "upgraded": lambda: conn.state not in ("handshake", "stalled"),
        "hello": lambda: conn.hello is not None or conn.state == "closed",
        "controls": lambda: len(conn.controls) >= count or conn.state == "closed",
        "pings": lambda: len(conn.pings) >= count or conn.state == "closed",
        "pongs": lambda: len(conn.pongs) >= count or conn.state == "closed",
        "pongs_sent": lambda: conn.pongs_sent >= count or conn.state == "closed",
        "closed": lambda: conn.state in ("closed", "refused"),
    }
    if until not in conditions:
        raise ApiError(400, "unknown connection condition %s" % until)
    return conditions[until]


def check_script_key(key):
    if key not in DEFAULT_SCRIPT:
        raise ApiError(400, "unknown script key %s" % key)
    return key


def need(body, key, kind):
    if key not in body:
        raise ApiError(400, "%s is missing" % key)
    value = body[key]
    if kind is int and isinstance(value, bool) or not isinstance(value, kind):
        raise ApiError(400, "%s must be %s" % (key, kind.__name__))
    return value


def setup(app, shared):
    box = Box(shared)
    app["box"] = box
    app.router.add_get("/zoza", box.zoza)
    app.router.add_get("/devbox/bare", box.bare)
    for name in ("device", "script", "release", "connections", "connection", "wait", "send",
                 "behave", "close", "drop", "open", "flood", "data", "message", "end", "reset",
                 "window", "stream", "receive", "messages", "bulk"):
        app.router.add_post("/devbox/box/" + name, api_route(getattr(box, "api_" + name)))
    return box

#!/usr/bin/python3
"""The devbox: a Vantrel box and control plane on loopback, for end-to-end tests and for trying
the app without the real service.

One asyncio process serves HTTP and ws on one port and, given a certificate, HTTPS and wss on a
second. Once both listen it prints one JSON line on stdout, {"http": port, "https": port}, and
then only logs to stderr. See README.md for the test-control API.
"""

import argparse
import asyncio
import contextvars
import hashlib
import importlib.util
import json
import os
import signal
import ssl
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from aiohttp import web  # noqa: E402

import box  # noqa: E402

_current_request = contextvars.ContextVar("current_request", default=None)


class Devices(dict):
    """credential -> device id. With a state folder, what is added is also kept there, as
    SHA-256 hashes of the credentials only, so that a restarted devbox still knows a computer
    it paired without the secret ever being written to disk."""

    def __init__(self, path=None):
        super().__init__()
        self._path = path
        self.hashed = {}
        if path and os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                self.hashed = json.load(f)

    @staticmethod
    def digest(credential):
        return hashlib.sha256(credential.encode("utf-8")).hexdigest()

    def __setitem__(self, credential, device_id):
        super().__setitem__(credential, device_id)
        self.hashed[self.digest(credential)] = device_id
        self._save()

    def __delitem__(self, credential):
        super().__delitem__(credential)
        self.hashed.pop(self.digest(credential), None)
        self._save()

    def pop(self, credential, *default):
        self.hashed.pop(self.digest(credential), None)
        value = super().pop(credential, *default)
        self._save()
        return value

    def device_for(self, credential):
        if credential in self:
            return self[credential]
        return self.hashed.get(self.digest(credential))

    def _save(self):
        if not self._path:
            return
        tmp = self._path + ".tmp"
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            json.dump(self.hashed, f)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, self._path)


class Shared:
    """What the box half and the control-plane half share."""

    def __init__(self, host, state_dir, box_name):
        self.host = host
        self.state_dir = state_dir
        self.box_name = box_name
        self.ports = {}
        self.devices = Devices(os.path.join(state_dir, "devices.json") if state_dir else None)

    def accepts(self, authorization, device_id):
        """Whether the two headers of a zoza handshake name a known computer."""
        if not authorization or not device_id or not authorization.startswith("Bearer "):
            return False
        credential = authorization[len("Bearer "):]
        known = self.devices.device_for(credential)
        return known is not None and known == device_id

    def box_endpoint(self, request=None, secure=None):
        """The zoza URL: wss when the request being served came over TLS (or secure is given)."""
        if secure is None:
            request = request or _current_request.get()
            secure = bool(request is not None and request.secure)
        if secure and "https" in self.ports:
            return "wss://%s:%d/zoza" % (url_host(self.host), self.ports["https"])
        return "ws://%s:%d/zoza" % (url_host(self.host), self.ports["http"])


def url_host(host):
    return "[%s]" % host if ":" in host else host


@web.middleware
async def remember_request(request, handler):
    token = _current_request.set(request)
    try:
        return await handler(request)
    finally:
        _current_request.reset(token)


async def health(request):
    return web.json_response({"ok": True, "ports": request.app["shared"].ports})


def load_control_plane(here):
    path = os.path.join(here, "control_plane.py")
    if not os.path.exists(path):
        return None
    spec = importlib.util.spec_from_file_location("control_plane", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


async def watch_stdin(stop):
    # The C++ helper hands us a pipe as stdin and never writes to it: its end closing means the
    # test process is gone, even if it died without stopping us.
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while await reader.read(4096):
        pass
    stop.set()


async def main(args):
    if args.state_dir:
        os.makedirs(args.state_dir, mode=0o700, exist_ok=True)
    shared = Shared(args.host, args.state_dir, args.box_name)
    app = web.Application(middlewares=[remember_request], client_max_size=256 * 1024 * 1024)
    app["shared"] = shared
    app.router.add_get("/devbox/health", health)
    app.router.add_post("/devbox/health", health)
    box.setup(app, shared)
    here = os.path.dirname(os.path.abspath(__file__))
    control_plane = load_control_plane(here)
    if control_plane is not None:
        control_plane.setup(app, shared)

    runner = web.AppRunner(app, access_log=None, handle_signals=False)
    await runner.setup()
    http = web.TCPSite(runner, args.host, args.port, reuse_address=True)
    await http.start()
    shared.ports["http"] = http._server.sockets[0].getsockname()[1]
    if args.tls_cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.tls_cert, args.tls_key)
        https = web.TCPSite(runner, args.host, args.tls_port, ssl_context=context,
                            reuse_address=True)
        await https.start()
        shared.ports["https"] = https._server.sockets[0].getsockname()[1]

    print(json.dumps(shared.ports), flush=True)

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, stop.set)
    watcher = loop.create_task(watch_stdin(stop)) if args.watch_stdin else None
    await stop.wait()
    if watcher is not None:
        watcher.cancel()
    await runner.cleanup()


def parse_args(argv):
    parser = argparse.ArgumentParser(description="A local Vantrel box and control plane.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0, help="HTTP and ws port (0: any free one)")
    parser.add_argument("--tls-cert", help="certificate (PEM) for HTTPS and wss")
    parser.add_argument("--tls-key", help="its private key (PEM)")
    parser.add_argument("--tls-port", type=int, default=0, help="HTTPS and wss port")
    parser.add_argument("--state-dir", help="folder for what should outlive a restart")
    parser.add_argument("--box-name", default="devbox", help="the box's display name")
    parser.add_argument("--watch-stdin", action="store_true",
                        help="exit when standard input reaches its end")
    args = parser.parse_args(argv)
    if bool(args.tls_cert) != bool(args.tls_key):
        parser.error("--tls-cert and --tls-key go together")
    return args


if __name__ == "__main__":
    asyncio.run(main(parse_args(sys.argv[1:])))

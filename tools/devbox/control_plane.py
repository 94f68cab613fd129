"""The control-plane half of the devbox: the pairing API a computer links itself with, and the
test-control API that decides its codes and makes it misbehave.

The pairing API answers in the envelope form {"data": ..., "error": ...}:
  POST /api/zoza/pair            {"name", "os", "appVersion"} -> a new code
  POST /api/zoza/pair/poll       {"deviceCode"} -> {"status": "pending" | "linked" | ...}
  POST /api/zoza/device/unlink   authorization "Bearer {credential}" -> forgets the computer
  GET  /api/zoza/update/{target}/{arch}/{version} -> the scripted update manifest, or 204
  GET  /devbox/update/package    -> the scripted package's bytes (404 without one)

The test-control API (POST, JSON in and out, {"error": text} with a status outside 2xx on
failure), all under /devbox/cp/:
  config    {"interval"?, "expiresIn"?}: what later codes are given
  codes     -> {"codes": [...]}: every code and its state
  approve   {"userCode" | "deviceCode", "credential"?, "deviceId"?, "endpoint"?, "boxName"?,
             "omit"?: [keys], "extra"?: {...}}: the person approves; later polls answer "linked"
  deny, expire  {"userCode" | "deviceCode"}: the person declines, or the code runs out
  fault     {"kind", "count"? (1), "path"?, "status"?, "body"?, "code"?, "message"?, "data"?}:
            the next `count` API requests (to `path` only, when given) are answered by the fault:
              "status"      the status alone, with `body` (default empty) and `headers`
              "unreadable"  `status` (200) with a body that isn't JSON (or `body`)
              "error"       `status` (400) with {"data": `data` (null), "error": {code, message}}
              "answer"      `status` (200) with the JSON `body` as given
              "hang"        no answer at all, ever
  requests  {"clear"?}: -> {"requests": [...]}: every API request received, in order, with its
            method, path, headers (lower-case names), body and arrival ("at", monotonic seconds)
  update    {"manifest"?: {...} | null, "status"?, "body"?, "package"?: base64, "delay"?,
            "package_delay"?}: what the update endpoint answers from now on: the manifest as JSON
            (status 200 unless given), else `status` with `body` (text), else 204, each after
            `delay` seconds; and the package's bytes, after `package_delay` seconds
  reset     forgets codes, faults, the update script and recorded requests

`shared` is the devbox's: `devices` (credential -> device id, which the box half checks when a
computer connects), `box_endpoint()` (the ws or wss URL of the box, by how the request came) and
`box_name`.
"""

import asyncio
import base64
import json
import secrets
import time

from aiohttp import web

from control_api import ApiError, api_route

DEFAULT_INTERVAL = 5
DEFAULT_EXPIRES_IN = 900
LINKED_KEYS = ("credential", "deviceId", "endpoint", "boxName")


def envelope(data=None, error=None, status=200):
    return web.json_response({"data": data, "error": error}, status=status)


def api_failure(status, code, message):
    return envelope(error={"code": code, "message": message}, status=status)


def user_code():
    # Letters that can't be mistaken for one another, as a person types them.
    alphabet = "BCDFGHJKLMNPQRSTVWXZ"
    raw = "".join(secrets.choice(alphabet) for _ in range(8))
    return raw[:4] + "-" + raw[4:]


class ControlPlane:
    """One asyncio loop owns all of this, so nothing needs a lock."""

    def __init__(self, shared):
        self.shared = shared
        self.codes = {}  # device code -> code record
        self.faults = []
        self.requests = []
        self.interval = DEFAULT_INTERVAL
        self.expires_in = DEFAULT_EXPIRES_IN
        self.update_script = {}
        self.package = None

    # ---- the pairing API ----

    async def record(self, request):
        body = await request.read()
        headers = {}
        for name, value in request.headers.items():
            name = name.lower()
            headers[name] = headers[name] + ", " + value if name in headers else value
        self.requests.append({
            "method": request.method,
            "path": request.path_qs,
            "headers": headers,
            "body": body.decode("utf-8", errors="replace"),
            "secure": request.secure,
            "at": time.monotonic(),
        })
        return body

    async def apply_fault(self, request):
        """The answer of the first planned fault for this request, or None."""
        for fault in self.faults:
            if fault.get("path") not in (None, request.path):
                continue
            fault["count"] -= 1
            if fault["count"] <= 0:
                self.faults.remove(fault)
            kind = fault["kind"]
            if kind == "hang":
                # Never answers; the handler ends when the client gives up and disconnects.
                await asyncio.Event().wait()
            if kind == "status":
                return web.Response(status=fault.get("status", 429), text=fault.get("body", ""),
                                    headers=fault.get("headers", {}))
            if kind == "unreadable":
                return web.Response(status=fault.get("status", 200),
                                    text=fault.get("body", "<html><body>Bad gateway</body></html>"),
                                    content_type="text/html")
            if kind == "error":
                return envelope(data=fault.get("data"),
                                error={"code": fault.get("code", "bad_request"),
                                       "message": fault.get("message", "the devbox refused this")},
                                status=fault.get("status", 400))
            if kind == "answer":
                body = fault.get("body")
                text = body if isinstance(body, str) else json.dumps(body)
                return web.Response(status=fault.get("status", 200), text=text,
                                    content_type="application/json")
        return None

    async def pair(self, request):
        raw = await self.record(request)
        faulted = await self.apply_fault(request)
        if faulted is not None:
            return faulted
        try:
            body = json.loads(raw)
        except ValueError:
            return api_failure(400, "bad_request", "the body isn't JSON")
        if not isinstance(body, dict) or not all(
                isinstance(body.get(key), str) for key in ("name", "os", "appVersion")):
            return api_failure(400, "bad_request", "name, os and appVersion are required texts")
        device_code = secrets.token_urlsafe(24)
        record = {
            "deviceCode": device_code,
            "userCode": user_code(),
            "state": "pending",
            "name": body["name"],
            "os": body["os"],
            "appVersion": body["appVersion"],
            "expiresAt": time.monotonic() + self.expires_in,
            "interval": self.interval,
            "expiresIn": self.expires_in,
            "polls": 0,
        }
        self.codes[device_code] = record
        scheme = "https" if request.secure else "http"
        return envelope(data={
            "deviceCode": device_code,
            "userCode": record["userCode"],
            "verificationUri": "%s://%s/zoza/link" % (scheme, request.host),
            "interval": record["interval"],
            "expiresIn": record["expiresIn"],
        })

    async def poll(self, request):
        raw = await self.record(request)
        faulted = await self.apply_fault(request)
        if faulted is not None:
            return faulted
        try:
            body = json.loads(raw)
        except ValueError:
            return api_failure(400, "bad_request", "the body isn't JSON")
        code = self.codes.get(body.get("deviceCode")) if isinstance(body, dict) else None
        if code is None:
            return api_failure(404, "unknown_code", "no such device code")
        code["polls"] += 1
        if code["state"] == "pending" and time.monotonic() >= code["expiresAt"]:
            code["state"] = "expired"
        if code["state"] != "linked":
            return envelope(data={"status": code["state"]})
        data = {"status": "linked"}
        linked = {
            "credential": code["credential"],
            "deviceId": code["deviceId"],
            "endpoint": code.get("endpoint") or self.shared.box_endpoint(request),
            "boxName": code.get("boxName") or self.shared.box_name,
        }
        for key in LINKED_KEYS:
            if key not in code.get("omit", ()):
                data[key] = linked[key]
        data.update(code.get("extra", {}))
        return envelope(data=data)

    async def unlink(self, request):
        await self.record(request)
        faulted = await self.apply_fault(request)
        if faulted is not None:
            return faulted
        authorization = request.headers.get("authorization", "")
        if not authorization.startswith("Bearer "):
            return api_failure(401, "unauthorized", "no credential")
        credential = authorization[len("Bearer "):]
        if self.shared.devices.device_for(credential) is None:
            return api_failure(401, "unauthorized", "unknown credential")
        if credential in self.shared.devices:
            del self.shared.devices[credential]
        for code in self.codes.values():
            if code.get("credential") == credential:
                code["state"] = "unlinked"
        return envelope(data={"unlinked": True})

    # ---- updates ----

    async def update(self, request):
        await self.record(request)
        faulted = await self.apply_fault(request)
        if faulted is not None:
            return faulted
        script = self.update_script
        await asyncio.sleep(script.get("delay", 0))
        if script.get("manifest") is not None:
            return web.json_response(script["manifest"], status=script.get("status", 200))
        if "status" in script:
            return web.Response(status=script["status"], text=script.get("body", ""))
        return web.Response(status=204)

    async def update_package(self, request):
        await self.record(request)
        faulted = await self.apply_fault(request)
        if faulted is not None:
            return faulted
        await asyncio.sleep(self.update_script.get("package_delay", 0))
        if self.package is None:
            return web.Response(status=404, text="no package")
        return web.Response(body=self.package, content_type="application/octet-stream")

    # ---- test control ----

    def find_code(self, body):
        if isinstance(body.get("deviceCode"), str):
            code = self.codes.get(body["deviceCode"])
        elif isinstance(body.get("userCode"), str):
            code = next((c for c in self.codes.values() if c["userCode"] == body["userCode"]), None)
        else:
            raise ApiError(400, "userCode or deviceCode is required")
        if code is None:
            raise ApiError(404, "no such code")
        return code

    async def api_config(self, body):
        for key, attr in (("interval", "interval"), ("expiresIn", "expires_in")):
            if key in body:
                value = body[key]
                if isinstance(value, bool) or not isinstance(value, int) or value < 0:
                    raise ApiError(400, "%s must be a whole number from 0 up" % key)
                setattr(self, attr, value)
        return {"interval": self.interval, "expiresIn": self.expires_in}

    async def api_codes(self, body):
        return {"codes": [self.public(c) for c in self.codes.values()]}

    async def api_approve(self, body):
        code = self.find_code(body)
        if code["state"] != "pending":
            raise ApiError(409, "the code is %s" % code["state"])
        code["credential"] = body.get("credential") or secrets.token_urlsafe(32)
        code["deviceId"] = body.get("deviceId") or "dev-" + secrets.token_hex(8)
        for key in ("endpoint", "boxName"):
            if key in body:
                code[key] = body[key]
        omit = body.get("omit", [])
        if not isinstance(omit, list) or any(k not in LINKED_KEYS for k in omit):
            raise ApiError(400, "omit must list some of %s" % ", ".join(LINKED_KEYS))
        code["omit"] = omit
        extra = body.get("extra", {})
        if not isinstance(extra, dict):
            raise ApiError(400, "extra must be an object")
        code["extra"] = extra
        code["state"] = "linked"
        self.shared.devices[code["credential"]] = code["deviceId"]
        return self.public(code)

    async def api_deny(self, body):
        return self.decide(body, "denied")

    async def api_expire(self, body):
        return self.decide(body, "expired")

    def decide(self, body, state):
        code = self.find_code(body)
        if code["state"] != "pending":
            raise ApiError(409, "the code is %s" % code["state"])
        code["state"] = state
        return self.public(code)

    async def api_fault(self, body):
        kind = body.get("kind")
        if kind not in ("status", "unreadable", "error", "answer", "hang"):
            raise ApiError(400, "kind must be status, unreadable, error, answer or hang")
        count = body.get("count", 1)
        if isinstance(count, bool) or not isinstance(count, int) or count < 1:
            raise ApiError(400, "count must be a whole number from 1 up")
        fault = dict(body)
        fault["count"] = count
        self.faults.append(fault)
        return {"faults": len(self.faults)}

    async def api_requests(self, body):
        got = list(self.requests)
        if body.get("clear"):
            self.requests.clear()
        return {"requests": got}

    async def api_update(self, body):
        self.update_script = {k: body[k] for k in ("manifest", "status", "body", "delay", "package_delay")
                              if k in body}
        if "package" in body:
            self.package = base64.b64decode(body["package"]) if body["package"] is not None else None
        return {}

    async def api_reset(self, body):
        self.update_script = {}
        self.package = None
        self.codes.clear()
        self.faults.clear()
        self.requests.clear()
        self.interval = DEFAULT_INTERVAL
        self.expires_in = DEFAULT_EXPIRES_IN
        return {}

    @staticmethod
    def public(code):
        out = {k: v for k, v in code.items() if k != "expiresAt"}
        return out


def setup(app, shared):
    plane = ControlPlane(shared)
    app["control_plane"] = plane
    app.router.add_post("/api/zoza/pair", plane.pair)
    app.router.add_post("/api/zoza/pair/poll", plane.poll)
    app.router.add_post("/api/zoza/device/unlink", plane.unlink)
    app.router.add_get("/api/zoza/update/{target}/{arch}/{version}", plane.update)
    app.router.add_get("/devbox/update/package", plane.update_package)
    for name in ("config", "codes", "approve", "deny", "expire", "fault", "requests", "update", "reset"):
        app.router.add_post("/devbox/cp/" + name, api_route(getattr(plane, "api_" + name)))
    return plane

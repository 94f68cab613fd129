"""What both halves of the devbox share for their test-control APIs: POST, a JSON object in, a
JSON object out, and {"error": text} with a status outside 2xx when the call fails."""

import json

from aiohttp import web


class ApiError(Exception):
    def __init__(self, status, text):
        super().__init__(text)
        self.status = status
        self.text = text


def api_route(handler):
    """An aiohttp route around `handler(body) -> dict`: a failed call answers with its status."""
    async def route(request):
        try:
            text = await request.text()
            body = json.loads(text) if text.strip() else {}
            if not isinstance(body, dict):
                raise ApiError(400, "the body must be a JSON object")
            return web.json_response(await handler(body))
        except ApiError as err:
            return web.json_response({"error": err.text}, status=err.status)
        except ValueError as err:
            return web.json_response({"error": "bad request: %s" % err}, status=400)
        except ConnectionError as err:
            # Only the box half meets it: the computer's connection went while a call used it.
            return web.json_response({"error": "connection gone: %s" % err}, status=409)
    return route

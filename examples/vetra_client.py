"""A client of vetra-app's socket protocol, with Python's standard library alone.

Copy this file into your daemon. One call:

    from vetra_client import call, ErrorAnswer
    account = call("vetra.signup", {}, socket_path="/run/vetra/app.sock")
    try:
        call("vetra.get_user", {"vendor_data": "nobody"})   # socket from $VETRA_SOCKET
    except ErrorAnswer as e:
        print("the method failed:", e.text)

Several calls on one connection:

    with Client("/run/vetra/app.sock") as c:
        c.call("vetra.account")
        c.call("vetra.list_sessions", {"limit": 5})

The protocol (docs/PROTOCOL.md): each frame is a 4-byte big-endian body
length, 1 to 1 MiB, then that many bytes of one JSON envelope. A request is
{"type": "req", "req_id": ..., "method": ..., "payload": {...}}; the answer
carries the same req_id and is either {"type": "reply", "payload": ...} or
{"type": "err", "error": TEXT}. A connection answers its requests one at a
time, in order.
"""

import itertools
import json
import os
import socket
import struct

MAX_FRAME_SIZE = 1 << 20  # the largest body, in both directions

__all__ = ["call", "Client", "VetraError", "ErrorAnswer", "FrameTooLarge", "ConnectionClosed", "MAX_FRAME_SIZE"]


class VetraError(Exception):
    """Every failure of this module."""


class ErrorAnswer(VetraError):
    """The app answered the request with an error; .text is its text."""

    def __init__(self, text):
        super().__init__(text)
        self.text = text


class FrameTooLarge(VetraError):
    """A frame over MAX_FRAME_SIZE: a request that was not sent, or an answer
    whose header announced more. The app never reads such a request; after an
    announced large answer the connection is closed, as its stream can no
    longer be followed."""


class ConnectionClosed(VetraError):
    """The connection ended before the answer was complete."""


def _socket_path(socket_path):
    path = socket_path or os.environ.get("VETRA_SOCKET", "")
    if not path:
        raise VetraError("no socket path: pass socket_path or set VETRA_SOCKET")
    return path


class Client:
    """One connection to vetra-app. Not for use by several threads at once:
    open one Client per thread, or guard it with a lock."""

    def __init__(self, socket_path=None, timeout=None):
        """Connects to socket_path, else to $VETRA_SOCKET. timeout, in seconds,
        bounds each wait on the socket (socket.timeout is raised then, and the
        connection should be closed)."""
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock.settimeout(timeout)
        try:
            self._sock.connect(_socket_path(socket_path))
        except BaseException:
            self._sock.close()
            raise
        self._ids = itertools.count(1)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self._sock.close()

    def call(self, method, payload=None):
        """Calls method with payload (a dict, or None for no parameters) and
        returns the decoded result, or None when the reply carries none.
        Raises ErrorAnswer for an error answer."""
        req_id = str(next(self._ids))
        envelope = {"type": "req", "req_id": req_id, "method": method}
        if payload is not None:
            envelope["payload"] = payload
        body = json.dumps(envelope, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
        if len(body) > MAX_FRAME_SIZE:
            raise FrameTooLarge("request of %d bytes exceeds the frame limit of %d" % (len(body), MAX_FRAME_SIZE))
        self._sock.sendall(struct.pack(">I", len(body)) + body)
        while True:
            answer = self._read_frame()
            # Frames that answer nothing of ours are skipped, as the app skips
            # frames that are not requests.
            if not isinstance(answer, dict) or answer.get("req_id") != req_id:
                continue
            if answer.get("type") == "reply":
                return answer.get("payload")
            if answer.get("type") == "err":
                raise ErrorAnswer(answer.get("error", ""))

    def _read_frame(self):
        (n,) = struct.unpack(">I", self._read_exactly(4, "header"))
        if n == 0 or n > MAX_FRAME_SIZE:
            self.close()
            if n == 0:
                raise VetraError("zero-length frame")
            raise FrameTooLarge("answer of %d bytes exceeds the frame limit of %d" % (n, MAX_FRAME_SIZE))
        return json.loads(self._read_exactly(n, "body").decode("utf-8"))

    def _read_exactly(self, n, part):
        buf = bytearray()
        while len(buf) < n:
            chunk = self._sock.recv(n - len(buf))
            if not chunk:
                if not buf and part == "header":
                    raise ConnectionClosed("the app closed the connection without answering")
                raise ConnectionClosed("the app closed the connection inside a frame's %s" % part)
            buf += chunk
        return bytes(buf)


def call(method, payload=None, socket_path=None, timeout=None):
    """Calls one method on a connection of its own; see Client.call."""
    with Client(socket_path, timeout) as c:
        return c.call(method, payload)

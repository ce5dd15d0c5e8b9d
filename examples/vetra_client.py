# SPDX-License-Identifier: Apache-2.0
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

Every failure raises a VetraError, of one of these classes:

    ErrorAnswer        the app answered with an error (.text)
    SocketNotFound     nothing at the socket path: vetra-app is not running
                       there (.path)
    ConnectionRefused  something is at the path, but no vetra-app listens on
                       it: a socket left by one that stopped, or not a socket
                       (.path)
    Timeout            no connection, or no answer, within the timeout (.path);
                       the connection is closed then
    ConnectionClosed   the connection ended before the answer was complete
    FrameTooLarge      a request or an answer over MAX_FRAME_SIZE
    VetraError         anything else: no socket path given, the socket could
                       not be used (permission denied, say), a zero-length
                       frame

The errors about the socket name its path; each keeps the error of the
socket module that caused it as its __cause__.
"""

import itertools
import json
import os
import socket
import stat
import struct

MAX_FRAME_SIZE = 1 << 20  # the largest body, in both directions

__all__ = ["call", "Client", "VetraError", "ErrorAnswer", "FrameTooLarge", "ConnectionClosed", "SocketNotFound",
           "ConnectionRefused", "Timeout", "MAX_FRAME_SIZE"]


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


class SocketNotFound(VetraError):
    """There is no socket at .path: vetra-app is not running with it."""

    def __init__(self, text, path):
        super().__init__(text)
        self.path = path


class ConnectionRefused(VetraError):
    """Something is at .path, but no vetra-app accepts connections there."""

    def __init__(self, text, path):
        super().__init__(text)
        self.path = path


class Timeout(VetraError):
    """The app at .path did not take the connection or the request, or did
    not answer, within the timeout."""

    def __init__(self, text, path):
        super().__init__(text)
        self.path = path


def _is_socket(path):
    try:
        return stat.S_ISSOCK(os.stat(path).st_mode)
    except OSError:
        return True  # gone meanwhile: say what the refusal says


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
        bounds each wait on the socket: Timeout is raised then, and the
        connection is closed. Raises SocketNotFound when nothing is at the
        path and ConnectionRefused when no vetra-app listens there."""
        self.path = _socket_path(socket_path)
        self._timeout = timeout
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock.settimeout(timeout)
        try:
            self._sock.connect(self.path)
        except BaseException as e:
            self._sock.close()
            path = self.path
            if isinstance(e, (FileNotFoundError, NotADirectoryError)):
                raise SocketNotFound("no socket at %s; is vetra-app running with --socket %s?" % (path, path),
                                     path) from e
            if isinstance(e, ConnectionRefusedError):
                if _is_socket(path):
                    text = "no vetra-app is listening on %s (the socket is left from one that stopped?)" % path
                else:
                    text = "%s is not a socket" % path
                raise ConnectionRefused(text, path) from e
            if isinstance(e, socket.timeout):
                raise Timeout("vetra-app on %s did not take the connection within %gs" % (path, timeout),
                              path) from e
            if isinstance(e, OSError):
                raise VetraError("cannot connect to %s: %s" % (self.path, e.strerror or e)) from e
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
        try:
            self._sock.sendall(struct.pack(">I", len(body)) + body)
        except socket.timeout as e:
            self.close()
            raise Timeout("vetra-app on %s did not take the request within %gs" % (self.path, self._timeout),
                          self.path) from e
        except (BrokenPipeError, ConnectionResetError) as e:
            self.close()
            raise ConnectionClosed("the app closed the connection before the request was sent") from e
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
            try:
                chunk = self._sock.recv(n - len(buf))
            except socket.timeout as e:
                # Part of a frame may have come: the stream cannot be
                # followed any more.
                self.close()
                raise Timeout("no answer from vetra-app on %s within %gs" % (self.path, self._timeout),
                              self.path) from e
            except ConnectionResetError:
                chunk = b""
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

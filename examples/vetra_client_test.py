"""Runs vetra_client against the real vetra-app, pointed at vetra-sandbox on
127.0.0.1, and against small fake apps for the protocol's failure cases.

    VETRA_BUILD_DIR=build python3 examples/vetra_client_test.py

CTest sets VETRA_BUILD_DIR.
"""

import json
import os
import select
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vetra_client  # noqa: E402
from vetra_client import (Client, ConnectionClosed, ConnectionRefused, ErrorAnswer, FrameTooLarge,  # noqa: E402
                          SocketNotFound, Timeout, VetraError, call)

BUILD = os.environ.get("VETRA_BUILD_DIR", "build")
START_TIMEOUT = 30  # seconds for either program to come up
# The service's 404, passed on by the app with the request that got it.
ERROR_UNKNOWN_WORKFLOW = 'backend: GET /v3/workflows/no-such-workflow/ -> 404: {"detail":"Workflow not found."}'


def read_line(proc, timeout):
    """The first line of proc's standard output, or "" after timeout."""
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    return proc.stdout.readline().decode() if ready else ""


class WithApp(unittest.TestCase):
    """vetra-sandbox and vetra-app, started once for the class."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.sandbox = subprocess.Popen(
            [os.path.join(BUILD, "cmd/vetra-sandbox/vetra-sandbox"), "--listen", "127.0.0.1:0"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = read_line(cls.sandbox, START_TIMEOUT)
        prefix = "vetra-sandbox: serving "
        if not line.startswith(prefix):
            cls.tearDownClass()
            raise RuntimeError("vetra-sandbox did not start: %r" % line)
        url = line[len(prefix):].strip()
        cls.socket = os.path.join(cls.dir.name, "app.sock")
        env = dict(os.environ, VETRA_BACKEND_URL=url + "/v3", VETRA_BROKER_URL=url + "/vetra/signup")
        env.pop("VETRA_API_KEY", None)
        cls.app_log = open(os.path.join(cls.dir.name, "app.log"), "wb")
        cls.app = subprocess.Popen(
            [os.path.join(BUILD, "cmd/vetra-app/vetra-app"), "--socket", cls.socket,
             "--manifest", os.path.join(cls.dir.name, "manifest.json"),
             "--identity", os.path.join(cls.dir.name, "identity.json")],
            env=env, stderr=cls.app_log)
        deadline = time.monotonic() + START_TIMEOUT
        for _ in range(START_TIMEOUT * 20):
            if os.path.exists(cls.socket) or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        if not os.path.exists(cls.socket):
            cls.tearDownClass()
            raise RuntimeError("vetra-app did not start")

    @classmethod
    def tearDownClass(cls):
        for name in ("app", "sandbox"):
            proc = getattr(cls, name, None)
            if proc:
                proc.terminate()
                proc.wait(timeout=30)
        if getattr(cls, "app_log", None):
            cls.app_log.close()
        cls.dir.cleanup()

    def test_signup_then_calls(self):
        account = call("vetra.signup", {}, socket_path=self.socket, timeout=60)
        self.assertTrue(account["ok"], account)
        self.assertTrue(account["email"].endswith("@sandbox.vetra.example"), account)
        with Client(self.socket, timeout=60) as c:
            self.assertEqual(c.call("vetra.account")["email"], account["email"])
            created = c.call("vetra.create_workflow", {"workflow_label": "Python client", "features": [{"feature": "OCR"}]})
            got = c.call("vetra.get_workflow", {"workflow_id": created["uuid"]})
            self.assertEqual(got["workflow_label"], "Python client")
            # The same connection goes on after an error answer.
            with self.assertRaises(ErrorAnswer) as caught:
                c.call("vetra.get_workflow", {"workflow_id": "no-such-workflow"})
            self.assertEqual(caught.exception.text, ERROR_UNKNOWN_WORKFLOW)
            self.assertEqual(c.call("vetra.billing_balance")["balance"], 10.0)

    def test_socket_from_environment(self):
        os.environ["VETRA_SOCKET"] = self.socket
        try:
            self.assertIn("methods", call("vetra.help"))
        finally:
            del os.environ["VETRA_SOCKET"]

    def test_unknown_method_is_an_error_answer(self):
        with self.assertRaises(ErrorAnswer) as caught:
            call("vetra.nope", socket_path=self.socket, timeout=60)
        self.assertEqual(caught.exception.text, "method not found: vetra.nope")
        self.assertEqual(str(caught.exception), "method not found: vetra.nope")

    def test_request_over_the_limit_is_not_sent(self):
        with Client(self.socket, timeout=60) as c:
            with self.assertRaises(FrameTooLarge) as caught:
                c.call("vetra.aml", {"full_name": "x" * vetra_client.MAX_FRAME_SIZE})
            self.assertEqual(str(caught.exception),
                             "request of 1048651 bytes exceeds the frame limit of 1048576")
            # Nothing was sent, so the connection still serves.
            self.assertIn("signed_up", c.call("vetra.account"))



class FakeApp:
    """A listener on a Unix socket that answers the first request with the
    given bytes and then closes the connection."""

    def __init__(self, answer):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "fake.sock")
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        self.listener.listen(1)
        self.listener.settimeout(30)
        self.answer = answer
        self.thread = threading.Thread(target=self._serve)
        self.thread.start()

    def _serve(self):
        conn, _ = self.listener.accept()
        with conn:
            conn.settimeout(30)
            (n,) = struct.unpack(">I", conn.recv(4, socket.MSG_WAITALL))
            self.request = json.loads(conn.recv(n, socket.MSG_WAITALL))
            conn.sendall(self.answer)

    def close(self):
        self.thread.join(timeout=30)
        self.listener.close()
        self.dir.cleanup()


def frame(envelope):
    body = json.dumps(envelope).encode()
    return struct.pack(">I", len(body)) + body


class Failures(unittest.TestCase):
    def exchange(self, answer):
        fake = FakeApp(answer)
        try:
            return call("vetra.help", {"a": 1}, socket_path=fake.path, timeout=30), fake
        finally:
            fake.close()

    def test_request_on_the_wire(self):
        result, fake = self.exchange(frame({"type": "reply", "req_id": "1", "payload": {"ok": True}}))
        self.assertEqual(result, {"ok": True})
        self.assertEqual(fake.request, {"type": "req", "req_id": "1", "method": "vetra.help", "payload": {"a": 1}})

    def test_failures(self):
        cases = [
            (b"", ConnectionClosed, "the app closed the connection without answering"),
            (b"\x00\x00", ConnectionClosed, "the app closed the connection inside a frame's header"),
            (b"\x00\x00\x00\x09{\"type\"", ConnectionClosed, "the app closed the connection inside a frame's body"),
            (b"\x00\x10\x00\x01", FrameTooLarge, "answer of 1048577 bytes exceeds the frame limit of 1048576"),
            (b"\xff\xff\xff\xff", FrameTooLarge, "answer of 4294967295 bytes exceeds the frame limit of 1048576"),
            (frame({"type": "reply", "req_id": "7"}) + frame({"type": "err", "req_id": "1", "error": "boom"}),
             ErrorAnswer, "boom"),
        ]
        for answer, kind, text in cases:
            with self.subTest(answer=answer[:12]):
                with self.assertRaises(kind) as caught:
                    self.exchange(answer)
                self.assertEqual(str(caught.exception), text)

    def test_no_socket_path(self):
        os.environ.pop("VETRA_SOCKET", None)
        with self.assertRaises(vetra_client.VetraError) as caught:
            call("vetra.help")
        self.assertEqual(str(caught.exception), "no socket path: pass socket_path or set VETRA_SOCKET")


class SocketFailures(unittest.TestCase):
    """What cannot be reached raises the module's own errors, which name the
    socket's path."""

    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def test_unreachable_sockets(self):
        missing = self.path("missing.sock")
        in_missing_dir = self.path("nodir/app.sock")
        under_file = self.path("plain/app.sock")
        plain = self.path("plain")
        with open(plain, "w") as f:
            f.write("x")
        left = self.path("left.sock")
        # Bound but not listening: what a vetra-app that stopped leaves.
        bound = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(bound.close)
        bound.bind(left)
        cases = [
            (missing, SocketNotFound,
             "no socket at %s; is vetra-app running with --socket %s?" % (missing, missing)),
            (in_missing_dir, SocketNotFound,
             "no socket at %s; is vetra-app running with --socket %s?" % (in_missing_dir, in_missing_dir)),
            (under_file, SocketNotFound,
             "no socket at %s; is vetra-app running with --socket %s?" % (under_file, under_file)),
            (left, ConnectionRefused,
             "no vetra-app is listening on %s (the socket is left from one that stopped?)" % left),
            (plain, ConnectionRefused, "%s is not a socket" % plain),
        ]
        for path, kind, text in cases:
            with self.subTest(path=os.path.relpath(path, self.dir.name)):
                with self.assertRaises(kind) as caught:
                    call("vetra.help", socket_path=path, timeout=30)
                self.assertIsInstance(caught.exception, VetraError)
                self.assertEqual(str(caught.exception), text)
                self.assertEqual(caught.exception.path, path)
                self.assertIsInstance(caught.exception.__cause__, OSError)

    def test_no_answer_within_the_timeout(self):
        path = self.path("mute.sock")
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.bind(path)
        listener.listen(1)
        client = Client(path, timeout=0.2)
        self.addCleanup(client.close)
        with self.assertRaises(Timeout) as caught:
            client.call("vetra.help")
        self.assertIsInstance(caught.exception, VetraError)
        self.assertEqual(str(caught.exception), "no answer from vetra-app on %s within 0.2s" % path)
        self.assertEqual(caught.exception.path, path)
        # The stream may stand inside a frame: the connection is closed.
        with self.assertRaises(OSError):
            client._sock.send(b"x")


if __name__ == "__main__":
    unittest.main()

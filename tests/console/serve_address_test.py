#!/usr/bin/python3
"""ptzhost serve's address and what its API promises: a token kept in a file
across restarts (0600; a file others may read, or a link, refused); a
wildcard listener reached by this machine's addresses and by --host-name
names, never by another Host; the OpenAPI document's servers from the
request's Host; an event value at its longest within the body limit, an
empty reopen without a Content-Type, and a quiet connection closed for a
newer one said on standard error.

    serve_address_test.py PTZHOST DRIVER
"""
import http.client
import json
import os
import re
import select
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from console_session import end_process

PTZHOST, DRIVER = sys.argv[1:3]
del sys.argv[1:3]
WAIT_S = 10
LONGEST_EVENT_TEXT = 4096
MAX_TRUSTED_CONNECTIONS = 32


class Serve:
    """ptzhost serve on a log-only device: its printed address, port and token."""

    def __init__(self, *arguments):
        self.process = subprocess.Popen([PTZHOST, "serve", DRIVER, *arguments], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.url = None
        deadline = time.monotonic() + WAIT_S
        while self.url is None and time.monotonic() < deadline and self.process.poll() is None:
            ready, _, _ = select.select([self.process.stdout], [], [], 0.2)
            if ready:
                found = re.search(r"http://(\S+):(\d+)/\?token=(\S+)", self.process.stdout.readline())
                self.url = found if found else None
        if self.url is None:
            self.close()
            raise RuntimeError("ptzhost serve did not print its address")
        self.port, self.token = int(self.url.group(2)), self.url.group(3)

    def request(self, method, path, connect="127.0.0.1", host=None, body=None, headers=None):
        """(status, body) of one request, connected to `connect`, with Host `host` (default: connect:port)."""
        connection = http.client.HTTPConnection(connect, self.port, timeout=WAIT_S)
        shown = connect if ":" not in connect else f"[{connect}]"
        fields = {"Host": host or f"{shown}:{self.port}", "Authorization": f"Bearer {self.token}", **(headers or {})}
        connection.request(method, path, body=body, headers=fields)
        response = connection.getresponse()
        answer = (response.status, response.read())
        connection.close()
        return answer

    def close(self):
        end_process(self.process)
        self.process.stdout.close()
        self.process.stderr.close()


def refused_start(*arguments):
    """(exit status, standard error) of a serve that must not start."""
    ended = subprocess.run([PTZHOST, "serve", DRIVER, "--listen", "127.0.0.1:0", *arguments],
                           capture_output=True, text=True, timeout=WAIT_S)
    return ended.returncode, ended.stderr


class TokenFile(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.folder.name, "console.token")

    def tearDown(self):
        self.folder.cleanup()

    def test_the_token_is_made_once_and_kept_across_a_restart(self):
        first = Serve("--listen", "127.0.0.1:0", "--token-file", self.path)
        try:
            self.assertEqual(first.request("GET", "/api/devices")[0], 200)
        finally:
            first.close()
        self.assertEqual(stat.S_IMODE(os.stat(self.path).st_mode), 0o600)
        with open(self.path) as kept:
            self.assertEqual(kept.read().strip(), first.token)
        self.assertEqual([name for name in os.listdir(self.folder.name)], ["console.token"], "a temporary file was left")
        second = Serve("--listen", "127.0.0.1:0", "--token-file", self.path)
        try:
            self.assertEqual(second.token, first.token, "the restart made a new token")
            self.assertEqual(second.request("GET", "/api/devices")[0], 200)
        finally:
            second.close()

    def test_a_token_written_by_hand_is_used(self):
        with open(os.open(self.path, os.O_WRONLY | os.O_CREAT, 0o600), "w") as written:
            written.write("my-own-token_0123456789\n")
        serve = Serve("--listen", "127.0.0.1:0", "--token-file", self.path)
        try:
            self.assertEqual(serve.token, "my-own-token_0123456789")
        finally:
            serve.close()

    def test_a_file_others_may_reach_or_not_a_token_is_refused(self):
        secret = "a" * 64
        cases = [
            ("readable by the group", 0o640, secret, "may be read or written by others"),
            ("readable by everyone", 0o644, secret, "may be read or written by others"),
            ("writable by others", 0o602, secret, "may be read or written by others"),
            ("no token in it", 0o600, "not a token!", "holds no token"),
            ("a token too short", 0o600, "abc", "holds no token"),
        ]
        for name, mode, text, why in cases:
            with self.subTest(name):
                with open(self.path, "w") as written:
                    written.write(text)
                os.chmod(self.path, mode)
                status, error = refused_start("--token-file", self.path)
                self.assertEqual(status, 2, error)
                self.assertIn(self.path, error)
                self.assertIn(why, error)
                self.assertNotIn(text, error.replace(self.path, ""), "the file's content was shown")
                os.unlink(self.path)

    def test_a_symbolic_link_is_refused(self):
        target = os.path.join(self.folder.name, "elsewhere")
        with open(os.open(target, os.O_WRONLY | os.O_CREAT, 0o600), "w") as written:
            written.write("b" * 64)
        os.symlink(target, self.path)
        status, error = refused_start("--token-file", self.path)
        self.assertEqual(status, 2, error)
        self.assertIn("symbolic link", error)


class WildcardListen(unittest.TestCase):
    def test_every_address_of_this_machine_and_named_hosts_reach_it_and_no_other(self):
        serve = Serve("--listen", "0.0.0.0:0", "--host-name", "Cam-Host.lan", "--host-name", "studio")
        try:
            self.assertEqual(serve.url.group(1), "127.0.0.1", "the printed address must be one a browser can open")
            port = serve.port
            cases = [
                ("loopback", "127.0.0.1", None, 200),
                ("another loopback address", "127.0.0.2", None, 200),
                ("localhost", "127.0.0.1", f"localhost:{port}", 200),
                ("a --host-name, in any case", "127.0.0.1", f"cam-host.LAN:{port}", 200),
                ("another --host-name", "127.0.0.2", f"studio:{port}", 200),
                ("a foreign name (DNS rebinding)", "127.0.0.1", f"attacker.example:{port}", 403),
                ("a foreign address", "127.0.0.1", f"192.0.2.7:{port}", 403),
                ("the wildcard itself", "127.0.0.1", f"0.0.0.0:{port}", 403),
                ("another port", "127.0.0.1", f"127.0.0.1:{port + 1 if port < 65535 else 1}", 403),
                ("no port", "127.0.0.1", "127.0.0.1", 403),
            ]
            for name, connect, host, expected in cases:
                with self.subTest(name):
                    status, body = serve.request("GET", "/api/devices", connect=connect, host=host)
                    self.assertEqual(status, expected, body)
            # The OpenAPI document names the server as the request reached it.
            for connect in ("127.0.0.1", "127.0.0.2"):
                status, body = serve.request("GET", "/api/openapi.json", connect=connect)
                self.assertEqual(status, 200)
                self.assertEqual(json.loads(body)["servers"][0]["url"], f"http://{connect}:{port}")
        finally:
            serve.close()

    def test_a_listen_on_one_address_takes_only_that_one(self):
        serve = Serve("--listen", "127.0.0.1:0")
        try:
            self.assertEqual(serve.request("GET", "/api/devices")[0], 200)
            self.assertEqual(serve.request("GET", "/api/devices", host=f"127.0.0.2:{serve.port}")[0], 403)
        finally:
            serve.close()

    @unittest.skipUnless(socket.has_ipv6, "no IPv6")
    def test_the_ipv6_wildcard_takes_ipv6_loopback(self):
        serve = Serve("--listen", "[::]:0")
        try:
            self.assertEqual(serve.url.group(1), "[::1]")
            self.assertEqual(serve.request("GET", "/api/devices", connect="::1")[0], 200)
            self.assertEqual(serve.request("GET", "/api/devices", connect="::1", host=f"evil.example:{serve.port}")[0], 403)
        finally:
            serve.close()


class ApiPromises(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.serve = Serve("--listen", "127.0.0.1:0")

    @classmethod
    def tearDownClass(cls):
        cls.serve.close()

    def post(self, path, body, content_type="application/json"):
        headers = {"Content-Type": content_type} if content_type else {}
        return self.serve.request("POST", path, body=body, headers=headers)

    def test_an_event_with_its_longest_texts_fits_the_body_limit(self):
        for name, text in (("plain", "v" * LONGEST_EVENT_TEXT), ("every byte escaped", '"' * LONGEST_EVENT_TEXT)):
            with self.subTest(name):
                body = json.dumps({"kind": "event", "name": "n" * LONGEST_EVENT_TEXT, "value": text, "wait": True})
                self.assertGreater(len(body), 4096)
                status, answer = self.post("/api/devices/1/command", body)
                self.assertNotIn(status, (400, 413), answer)
                self.assertIn(json.loads(answer)["outcome"], ("called", "refused"))
        status, _ = self.post("/api/devices/1/command", json.dumps({"kind": "event", "name": "n", "value": "v" * 20000}))
        self.assertEqual(status, 413, "a body beyond the limit must still be refused")

    def test_an_empty_reopen_or_stop_needs_no_content_type(self):
        for path in ("/api/devices/1/reopen", "/api/devices/1/stop", "/api/stop"):
            with self.subTest(path):
                status, answer = self.post(path, None, content_type=None)
                self.assertLess(status, 300, answer)
        # A body still has to say it is JSON.
        status, _ = self.post("/api/devices/1/reopen", "{}", content_type=None)
        self.assertEqual(status, 415)
        status, _ = self.post("/api/devices/1/reopen", "", content_type="text/plain")
        self.assertEqual(status, 415)

    def test_a_quiet_connection_closed_for_a_newer_one_is_said(self):
        serve = Serve("--listen", "127.0.0.1:0")
        kept = []
        try:
            for _ in range(MAX_TRUSTED_CONNECTIONS + 1):
                connection = http.client.HTTPConnection("127.0.0.1", serve.port, timeout=WAIT_S)
                connection.request("GET", "/api/driver", headers={"Host": f"127.0.0.1:{serve.port}",
                                                                  "Authorization": f"Bearer {serve.token}"})
                self.assertEqual(connection.getresponse().read() and 200, 200)
                kept.append(connection)
            # The first, quiet the longest, was closed: its socket reads its end.
            kept[0].sock.settimeout(WAIT_S)
            self.assertEqual(kept[0].sock.recv(1), b"")
            said = ""
            deadline = time.monotonic() + WAIT_S
            while "closed for newer ones" not in said and time.monotonic() < deadline:
                ready, _, _ = select.select([serve.process.stderr], [], [], 0.2)
                said += serve.process.stderr.readline() if ready else ""
            self.assertIn("1 quiet connection with the token closed for newer ones", said)
            self.assertIn(f"at most {MAX_TRUSTED_CONNECTIONS}", said)
            self.assertNotIn(serve.token, said)
        finally:
            for connection in kept:
                connection.close()
            serve.close()


if __name__ == "__main__":
    unittest.main()

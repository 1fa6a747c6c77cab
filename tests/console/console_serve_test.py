#!/usr/bin/python3
"""ptzhost serve's start, stop and honesty, with our driver and the simulated
device on loopback: a busy address fails at once, before any driver process
or device link starts; SIGTERM ends it at once, releasing every instance; an
empty --device is a usage error; bytes of a device-less serve are shown as
log only; a restarted device gets the opening text again; and a command the
device's queue cannot take is refused with 503, so that whatever is
answered as queued reaches the device or is told replaced.

    console_serve_test.py PTZHOST DRIVER PTZDEVICE
"""
import http.client
import json
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

from console_session import EventLog, start_device

PTZHOST, DRIVER, PTZDEVICE = sys.argv[1:4]
del sys.argv[1:4]
WAIT_S = 10


class Device:
    """ptzdevice on loopback, its JSON lines read as they come."""

    def __init__(self, port=0, args=()):
        self.process, self.port = start_device(PTZDEVICE, port, args)
        self.lines, self.lock = [], threading.Lock()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.process.stdout:
            if line.startswith("{"):
                with self.lock:
                    self.lines.append(json.loads(line))

    def commands(self, name=None):
        with self.lock:
            return [x for x in self.lines if "command" in x and (name is None or x["command"] == name)]

    def connections(self):
        with self.lock:
            return [x for x in self.lines if x.get("connection") == "open"]

    def wait(self, condition, within=WAIT_S):
        deadline = time.monotonic() + within
        while time.monotonic() < deadline:
            if condition():
                return True
            time.sleep(0.02)
        return False

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=WAIT_S)


class Serve:
    """ptzhost serve, its address read from its first line, its events read into a list."""

    def __init__(self, args):
        self.process = subprocess.Popen([PTZHOST, "serve", DRIVER, "--listen", "127.0.0.1:0", *args],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        found = re.search(r"http://(127\.0\.0\.1:\d+)/\?token=([0-9a-f]+)", self.process.stdout.readline())
        if not found:
            self.process.kill()
            raise RuntimeError("ptzhost serve did not print its address: " + self.process.stderr.read())
        self.host, self.token = found.group(1), found.group(2)
        self.log = EventLog(self.host, self.token)
        self.wait_event = self.log.wait_event

    def connection(self):
        return http.client.HTTPConnection(self.host, timeout=WAIT_S)

    def post(self, connection, body):
        """(status, headers, parsed body) on a kept-alive connection."""
        connection.request("POST", "/api/devices/1/command", body=json.dumps(body),
                           headers={"Host": self.host, "Authorization": f"Bearer {self.token}",
                                    "Content-Type": "application/json"})
        response = connection.getresponse()
        return response.status, response.headers, json.loads(response.read())

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=WAIT_S)


class StartAndStop(unittest.TestCase):
    def test_a_busy_address_fails_at_once_before_anything_starts(self):
        device = Device()
        busy = socket.socket()
        try:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            started = time.monotonic()
            result = subprocess.run([PTZHOST, "serve", DRIVER, "--listen", f"127.0.0.1:{busy.getsockname()[1]}",
                                     "--device", f"tcp:127.0.0.1:{device.port}"],
                                    capture_output=True, text=True, timeout=WAIT_S)
            took = time.monotonic() - started
            self.assertEqual(result.returncode, 2, result.stderr)
            self.assertLess(took, 1.0)
            self.assertIn("cannot listen on 127.0.0.1:", result.stderr)
            time.sleep(0.3)
            self.assertEqual(device.connections(), [], "a device link started before the address was bound")
        finally:
            busy.close()
            device.stop()

    def test_sigterm_ends_serve_at_once_releasing_every_instance(self):
        devices = [Device(), Device()]
        serve = Serve([arg for d in devices for arg in ("--device", f"tcp:127.0.0.1:{d.port}")])
        try:
            for device in devices:
                self.assertTrue(device.wait(lambda d=device: d.commands("init")), "an instance never opened")
            started = time.monotonic()
            serve.process.send_signal(signal.SIGTERM)
            serve.process.wait(timeout=WAIT_S)
            took = time.monotonic() - started
            rest = serve.process.stdout.read()
            self.assertEqual(serve.process.returncode, 0)
            self.assertLess(took, 0.2, f"serve took {took:.3f} s to end")
            self.assertIn("ended: 2 of 2 instances released", rest)
        finally:
            serve.stop()
            for device in devices:
                device.stop()

    def test_an_empty_device_is_a_usage_error(self):
        result = subprocess.run([PTZHOST, "serve", DRIVER, "--listen", "127.0.0.1:0", "--device", ""],
                                capture_output=True, text=True, timeout=WAIT_S)
        self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
        self.assertIn("--device", result.stderr)
        self.assertNotIn("http://", result.stdout, "it served anyway")

    def test_bytes_of_a_device_less_serve_are_log_only(self):
        serve = Serve([])
        try:
            status, _, _ = serve.post(serve.connection(), {"kind": "goto", "preset": 5})
            self.assertEqual(status, 202)
            sent = serve.wait_event(lambda e: e["type"] == "callback" and e.get("kind") == "sendData"
                                    and e["hex"].startswith("67 6F 74 6F"))
            self.assertIsNotNone(sent, "the goto's bytes were not shown")
            self.assertTrue(sent.get("logOnly"), sent)
            self.assertNotIn("delivered", sent, "bytes that went to no device were told delivered")
        finally:
            serve.stop()


class Reconnect(unittest.TestCase):
    def test_a_restarted_device_gets_the_opening_text(self):
        device = Device()
        port = device.port
        serve = Serve(["--device", f"tcp:127.0.0.1:{port}"])
        try:
            self.assertTrue(device.wait(lambda: device.commands("init")), "the first opening never arrived")
            device.stop()
            self.assertIsNotNone(serve.wait_event(lambda e: e["type"] == "link" and e["state"] == "down"))
            device = Device(port)  # the device restarted, with nothing of the opening
            self.assertTrue(device.wait(lambda: device.commands("init"), within=15),
                            "the restarted device never got the opening text")
            self.assertIsNotNone(serve.wait_event(lambda e: e["type"] == "reopened"), "the log does not say so")
            serve.post(serve.connection(), {"kind": "aux", "index": 7})
            self.assertTrue(device.wait(lambda: device.commands("aux")), "the reopened instance does not work")
        finally:
            serve.stop()
            device.stop()


class BackPressure(unittest.TestCase):
    """A device behind a 1200 baud line (75 ms an aux), a queue of 4."""

    def setUp(self):
        self.device = Device(args=["--moves", "position"])  # each move's pan is where the head is
        self.serve = Serve(["--device", f"tcp:127.0.0.1:{self.device.port}", "--device-baud", "1200", "--queue", "4"])
        self.assertTrue(self.device.wait(lambda: self.device.commands("init")))

    def tearDown(self):
        self.serve.stop()
        self.device.stop()

    def settle(self, name):
        """The device's commands of that name once no more arrive (bounded)."""
        seen, quiet_since = -1, time.monotonic()
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and time.monotonic() - quiet_since < 1.0:
            count = len(self.device.commands(name))
            if count != seen:
                seen, quiet_since = count, time.monotonic()
            time.sleep(0.05)
        return self.device.commands(name)

    def test_what_the_queue_cannot_take_is_refused_and_the_rest_arrives(self):
        connection = self.serve.connection()
        queued, refused = [], 0  # aux 7: one the driver sends
        for _ in range(200):
            status, headers, body = self.serve.post(connection, {"kind": "aux", "index": 7})
            if status == 202:
                self.assertEqual(body["queued"], True)
                self.assertIn("id", body, "the answer names the command")
                queued.append(7)
            else:
                self.assertEqual(status, 503, body)
                self.assertEqual(headers["Retry-After"], "1")
                self.assertIn("queue is full", body["error"])
                refused += 1
        self.assertGreater(refused, 0, "200 commands at once never filled a queue of 4")
        arrived = [c["args"][0] for c in self.settle("aux")]
        self.assertEqual(arrived, queued, "what was answered queued is not what the device received")
        self.assertIsNotNone(self.serve.wait_event(lambda e: e["type"] == "outcome" and e.get("refusal") == "queueFull"),
                             "no refusal in the log")

    def test_every_queued_move_arrives_or_is_told_replaced(self):
        connection = self.serve.connection()
        queued, replaced, pan_of = [], set(), {}
        for pan in range(1, 301):
            status, _, body = self.serve.post(connection, {"kind": "move", "pan": pan, "tilt": 0, "zoom": 0})
            self.assertEqual(status, 202, body)  # a move always has a place: it replaces the waiting one
            queued.append(pan)
            pan_of[body["id"]] = pan
            if "replaced" in body:
                replaced.add(pan_of[body["replaced"]])
        arrived = {c["pan"] for c in self.settle("move")}
        self.assertGreater(len(replaced), 0, "300 moves at once replaced none")
        unaccounted = [pan for pan in queued if pan not in arrived and pan not in replaced]
        self.assertEqual(unaccounted, [], "moves answered queued that neither arrived nor were told replaced")
        self.assertEqual(arrived & replaced, set(), "a move told replaced reached the device")
        self.assertIn(300, arrived, "the last move did not arrive")


if __name__ == "__main__":
    unittest.main(verbosity=2)

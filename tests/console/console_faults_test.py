#!/usr/bin/python3
"""ptzhost serve when things fail: a driver that crashes is reported with its
call and reopened on request; a device whose link drops is reported, its
commands are not delivered (never silently lost), the other device goes on,
and the link comes back by itself once the device is there again.

    console_faults_test.py PTZHOST DRIVER CRASHING_DRIVER PTZDEVICE
"""
import http.client
import json
import re
import subprocess
import sys
import time
import unittest

import console_session

PTZHOST, DRIVER, CRASHING, PTZDEVICE = sys.argv[1:5]
del sys.argv[1:5]
WAIT_S = 10


def start_device(port=0):
    return console_session.start_device(PTZDEVICE, port)


class Console:
    """ptzhost serve with its event stream read into a list."""

    def __init__(self, driver, ports):
        arguments = [PTZHOST, "serve", driver, "--listen", "127.0.0.1:0", "--timeout", "2"]
        for port in ports:
            arguments += ["--device", f"tcp:127.0.0.1:{port}"]
        self.process = subprocess.Popen(arguments, stdout=subprocess.PIPE, text=True)
        url = re.search(r"http://(127\.0\.0\.1:\d+)/\?token=([0-9a-f]+)", self.process.stdout.readline())
        self.host, self.token = url.group(1), url.group(2)
        self.log = console_session.EventLog(self.host, self.token)
        self.wait_event = self.log.wait_event

    def post(self, path, body):
        return self.answer(path, body)[0]

    def answer(self, path, body):
        """(status, the JSON answer) of a POST."""
        connection = http.client.HTTPConnection(self.host, timeout=WAIT_S)
        connection.request("POST", path, body=json.dumps(body),
                           headers={"Host": self.host, "Authorization": f"Bearer {self.token}",
                                    "Content-Type": "application/json"})
        response = connection.getresponse()
        answer = (response.status, json.loads(response.read()))
        connection.close()
        return answer

    def devices(self):
        connection = http.client.HTTPConnection(self.host, timeout=WAIT_S)
        connection.request("GET", "/api/devices", headers={"Host": self.host, "Authorization": f"Bearer {self.token}"})
        return {d["id"]: d for d in json.loads(connection.getresponse().read())}

    def close(self):
        self.process.terminate()
        self.process.wait(timeout=WAIT_S)


class ConsoleFaults(unittest.TestCase):
    def test_a_crashing_driver_is_named_and_reopened(self):
        device, port = start_device()
        console = Console(CRASHING, [port])
        try:
            self.assertIsNotNone(console.wait_event(lambda e: e["type"] == "call" and "pddll_init" in e["call"]))
            # The call was made and the driver died in it: that is what the answer says, not a refusal.
            status, outcome = console.answer("/api/devices/1/command", {"kind": "goto", "preset": 5, "wait": True})
            self.assertEqual((status, outcome["outcome"]), (502, "driverFailed"), outcome)
            self.assertIn("crashed with SIGSEGV", outcome["error"])
            self.assertNotIn("refusal", outcome)
            self.assertIsNotNone(console.wait_event(lambda e: e["type"] == "outcome" and e["outcome"] == "driverFailed"),
                                 "the event stream must tell the same outcome")
            fault = console.wait_event(lambda e: e["type"] == "fault")
            self.assertIsNotNone(fault, "the crash was not reported")
            self.assertIn("pddll_execute(handle, 102, 5): crashed with SIGSEGV", fault["message"])
            self.assertEqual(console.devices()["1"]["driver"], "failed")
            self.assertEqual(console.post("/api/devices/1/command", {"kind": "aux", "index": 1}), 409,
                             "a command after the crash must be refused, not queued")
            self.assertIsNotNone(console.wait_event(lambda e: e["type"] == "outcome" and e.get("refusal") == "notOpen"
                                                    and "reopen" in e["error"]),
                                 "the refusal must say to reopen")
            self.assertLess(console.post("/api/devices/1/reopen", {}), 300)
            deadline = time.monotonic() + WAIT_S
            while console.devices()["1"]["driver"] != "open" and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(console.devices()["1"]["driver"], "open", "reopen did not open the driver again")
            self.assertEqual(console.process.poll(), None, "the console went down with the driver")
        finally:
            console.close()
            device.terminate()

    def test_a_dropped_link_is_reported_and_comes_back(self):
        first, port1 = start_device()
        second, port2 = start_device()
        console = Console(DRIVER, [port1, port2])
        try:
            for device_id in ("1", "2"):
                self.assertIsNotNone(console.wait_event(
                    lambda e, d=device_id: e["type"] == "link" and e["device"] == d and e["state"] == "connected"))
            first.terminate()
            first.wait()
            self.assertIsNotNone(console.wait_event(
                lambda e: e["type"] == "link" and e["device"] == "1" and e["state"] == "down"), "the drop was not told")
            self.assertEqual(console.post("/api/devices/1/command", {"kind": "goto", "preset": 5}), 409,
                             "a command while the link is down must be refused, not queued and lost")
            self.assertIsNotNone(console.wait_event(lambda e: e["type"] == "outcome" and e["device"] == "1"
                                                    and e.get("refusal") == "linkDown"))
            self.assertIsNone(console.wait_event(lambda e: e["type"] == "call" and "102, 5" in e["call"], within=0.3),
                              "the refused command reached the driver")
            console.post("/api/devices/2/command", {"kind": "aux", "index": 7})
            self.assertIsNotNone(console.wait_event(lambda e: e["type"] == "callback" and e["device"] == "2"
                                                    and e.get("delivered") is True and e["hex"].startswith("61 75 78")),
                                 "the other device must go on")
            first, _ = start_device(port1)  # the device is back on its port
            deadline = time.monotonic() + 15
            while time.monotonic() < deadline and sum(
                    1 for e in list(console.log.events)
                    if e["type"] == "link" and e["device"] == "1" and e["state"] == "connected") < 2:
                time.sleep(0.05)
            self.assertEqual(console.devices()["1"]["link"], "connected", "the link did not come back by itself")
        finally:
            console.close()
            first.terminate()
            second.terminate()


if __name__ == "__main__":
    unittest.main(verbosity=2)

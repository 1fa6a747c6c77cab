#!/usr/bin/python3
"""ptzhost serve's JSON API through real HTTP on loopback, with our driver in
its driver process and the simulated device on a real socket: each control
reaches the driver and the device with the right bytes, and every request a
trusted local server refuses is refused and reaches neither.

    console_api_test.py PTZHOST DRIVER PTZDEVICE
"""
import http.client
import json
import sys
import time
import unittest

from console_session import ConsoleSession

PTZHOST, DRIVER, PTZDEVICE = sys.argv[1:4]
del sys.argv[1:4]


class ConsoleApi(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The device reads moves as positions: a recalled preset is where a move put it.
        cls.session = ConsoleSession(PTZHOST, DRIVER, PTZDEVICE, device_args=["--moves", "position"]).__enter__()
        cls.host = cls.session.base.split("//")[1]
        # The instance is open once the device has the opening text.
        if not cls.session.wait_device(lambda c: any(x["command"] == "init" for x in c)):
            cls.session.__exit__(None, None, None)  # tearDownClass does not run after this
            raise RuntimeError("the device never got the opening text")

    @classmethod
    def tearDownClass(cls):
        cls.session.__exit__(None, None, None)

    def request(self, method, path, body=None, headers=None, token=True):
        connection = http.client.HTTPConnection(self.host, timeout=10)
        sent = {"Host": self.host}
        if token:
            sent["Authorization"] = f"Bearer {self.session.token}"
        if body is not None:
            sent["Content-Type"] = "application/json"
        sent.update(headers or {})
        connection.request(method, path, body=body if isinstance(body, (bytes, type(None))) else json.dumps(body),
                           headers=sent)
        response = connection.getresponse()
        data = response.read()
        connection.close()
        return response.status, data

    def command(self, body):
        return self.request("POST", "/api/devices/1/command", body)

    def test_each_control_reaches_the_device_with_its_bytes(self):
        cases = [  # request, the device's reading, the bytes it got
            ({"kind": "move", "pan": 10, "tilt": 20, "zoom": 30}, "move", "6D 2D 20 31 30 2E 20 32 30 2E 20 33 30"),
            ({"kind": "store", "preset": 3}, "store", "73 74 6F 2D 2D 20 20 33 00"),
            ({"kind": "move", "pan": -4, "tilt": 5, "zoom": 6}, "move", "6D 2D 20 2D 34 2E 20 20 35 2E 20 20 36"),
            ({"kind": "goto", "preset": 3}, "goto", "67 6F 74 6F 2D 20 20 33 00"),
            ({"kind": "aux", "index": 7}, "aux", "61 75 78 2D 2D 20 20 37 00"),
            ({"kind": "event", "name": "Acceleration", "value": "3"}, "event", "65 76 65 6E 74"),
            ({"kind": "control", "id": "7", "value": "1"}, "event", "65 76 65 6E 74"),
        ]
        for body, reading, hex_bytes in cases:
            with self.subTest(body=body):
                before = len(self.session.device_commands())
                status, _ = self.command(body)
                self.assertIn(status, (200, 202))
                arrived = self.session.wait_device(lambda c: len(c) > before)
                self.assertIsNotNone(arrived, f"{body} never reached the device")
                self.assertEqual(arrived[before]["command"], reading)
                self.assertEqual(arrived[before]["bytes"], hex_bytes)
        recalled = [c for c in self.session.device_commands() if c["command"] == "goto"][-1]
        self.assertEqual((recalled["pan"], recalled["tilt"], recalled["zoom"]), (10, 20, 30), "preset 3 recalled")

    def test_commands_the_driver_refuses_reach_nothing(self):
        before = len(self.session.device_commands())
        for body in ({"kind": "goto", "preset": 2}, {"kind": "event", "name": "address", "value": "4"}):
            status, _ = self.command(body)
            self.assertLess(status, 300)
        time.sleep(0.5)
        self.assertEqual(len(self.session.device_commands()), before, "a refused command reached the device")

    def test_presets_are_renamed_and_forgotten_by_the_host_alone(self):
        def stored():
            status, data = self.request("GET", "/api/devices")
            return {p["number"]: p["name"] for p in json.loads(data)[0]["presets"]}

        self.assertEqual(self.command({"kind": "store", "preset": 8, "name": "Old", "wait": True})[0], 200)
        before = len(self.session.device_commands())
        status, data = self.request("POST", "/api/devices/1/presets/8/name", {"name": "Gate ü"})
        self.assertEqual((status, json.loads(data)), (200, {"device": "1", "preset": 8, "name": "Gate ü"}))
        self.assertEqual(stored().get(8), "Gate ü")
        refused = [  # method, path, body, status
            ("POST", "/api/devices/1/presets/9/name", {"name": "x"}, 404),    # not stored
            ("POST", "/api/devices/7/presets/8/name", {"name": "x"}, 404),    # no such device
            ("POST", "/api/devices/1/presets/8/name", {"name": 1}, 400),
            ("POST", "/api/devices/1/presets/8/name", {"name": "x", "more": 1}, 400),
            ("POST", "/api/devices/1/presets/8/name", {"name": "x" * 65}, 400),
            ("POST", "/api/devices/1/presets/8/name", {"name": "a\u0001b"}, 400),
            ("POST", "/api/devices/1/presets/8", {}, 405),
            ("DELETE", "/api/devices/1/presets/8/name", None, 405),
            ("DELETE", "/api/devices/1/presets/8x", None, 404),
            ("DELETE", "/api/devices/1/presets/9", None, 404),
        ]
        for method, path, body, expected in refused:
            with self.subTest(method=method, path=path, body=body):
                status, data = self.request(method, path, body)
                self.assertEqual(status, expected, data)
                self.assertIn("error", json.loads(data))
        self.assertEqual(stored().get(8), "Gate ü", "a refused rename changed nothing")
        status, data = self.request("DELETE", "/api/devices/1/presets/8")
        self.assertEqual((status, json.loads(data)), (200, {"device": "1", "preset": 8, "forgotten": True}))
        self.assertNotIn(8, stored())
        time.sleep(0.3)
        self.assertEqual(len(self.session.device_commands()), before, "a rename or forget reached the device")
        # The device kept what it stored: a goto still takes it there.
        self.assertEqual(self.command({"kind": "goto", "preset": 8, "wait": True})[0], 200)
        self.assertTrue(self.session.wait_device(lambda c: c[-1]["command"] == "goto" and c[-1]["args"] == [8]))

    def test_refused_requests_reach_neither_driver_nor_device(self):
        good = json.dumps({"kind": "goto", "preset": 5}).encode()
        foreign = {"Origin": "http://evil.example"}
        cases = [  # what, method, path, body, headers, with the token
            ("no token", "POST", "/api/devices/1/command", good, {}, False),
            ("a wrong token", "POST", "/api/devices/1/command", good, {"Authorization": "Bearer " + "0" * 64}, False),
            ("a foreign Host", "POST", "/api/devices/1/command", good, {"Host": "evil.example:80"}, True),
            ("a foreign Origin", "POST", "/api/devices/1/command", good, foreign, True),
            ("a form post", "POST", "/api/devices/1/command", b"kind=goto&preset=5",
             {"Content-Type": "application/x-www-form-urlencoded"}, True),
            ("an oversized body", "POST", "/api/devices/1/command", b'{"kind":"goto","preset":5,"x":"' + b"a" * 100000 + b'"}',
             {}, True),
            ("malformed JSON", "POST", "/api/devices/1/command", b'{"kind":"goto",', {}, True),
            ("an unknown device", "POST", "/api/devices/99/command", good, {}, True),
            ("an unknown command", "POST", "/api/devices/1/command", b'{"kind":"selfdestruct"}', {}, True),
            ("a number beyond 32 bits", "POST", "/api/devices/1/command", b'{"kind":"goto","preset":4294967296}', {}, True),
            ("GET on a POST route", "GET", "/api/devices/1/command", None, {}, True),
        ]
        before = len(self.session.device_commands())
        for what, method, path, body, headers, token in cases:
            with self.subTest(what):
                try:
                    status, data = self.request(method, path, body, headers, token)
                except (ConnectionError, http.client.HTTPException):
                    continue  # closed before answering: refused too
                self.assertGreaterEqual(status, 400, f"{what} was accepted: {data[:200]!r}")
                self.assertLess(status, 500, what)
        time.sleep(0.5)
        self.assertEqual(len(self.session.device_commands()), before, "a refused request reached the device")

    def test_driver_and_devices_are_described(self):
        status, data = self.request("GET", "/api/driver")
        self.assertEqual(status, 200)
        driver = json.loads(data)
        self.assertEqual(driver["models"], ["Dll_Model1", "Dll-Model2"])
        self.assertEqual([c["id"] for c in driver["capabilities"]["controls"]], ["1", "3", "4", "7"])
        status, data = self.request("GET", "/api/devices")
        self.assertEqual(status, 200)
        device = json.loads(data)[0]
        self.assertEqual((device["link"], device["driver"]), ("connected", "open"))


if __name__ == "__main__":
    unittest.main(verbosity=2)

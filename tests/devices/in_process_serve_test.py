#!/usr/bin/python3
"""`ptzhost serve --in-process` with many devices, each its own simulated
device on loopback: the driver is loaded once into ptzhost and every device
has an instance of its own, called from its own worker thread, so several
calls are in the driver at once. Each device gets its own opening text, and
each command's outcome names the bytes that very device received, exactly
as when every device has a driver process of its own.

    in_process_serve_test.py PTZHOST DRIVER PTZDEVICE
"""
import concurrent.futures
import sys
import time
import unittest

PTZHOST, DRIVER, PTZDEVICE = sys.argv[1:4]
del sys.argv[1:4]
DEVICES = 20
WAIT_S = 20


def load_device_core_test():
    """device_core_test, whose Device and Serve start ptzdevice and ptzhost serve on loopback."""
    arguments = sys.argv
    sys.argv = [arguments[0], PTZHOST, DRIVER, PTZDEVICE]  # what it reads as it loads
    try:
        import device_core_test
    finally:
        sys.argv = arguments
    return device_core_test


device_core_test = load_device_core_test()
Device, Serve = device_core_test.Device, device_core_test.Serve


def commands(device):
    """The command lines the device reported so far, whole."""
    with device.lock:
        return [line for line in device.lines if "command" in line]


def waiting_for(devices, condition):
    """The ids of the devices whose commands `condition` does not take within one shared wait."""
    deadline = time.monotonic() + WAIT_S
    waiting = dict(devices)
    while waiting and time.monotonic() < deadline:
        waiting = {id: device for id, device in waiting.items() if not condition(id, commands(device))}
        time.sleep(0.02)
    return sorted(waiting, key=int)


class InProcessDevices(unittest.TestCase):
    maxDiff = None

    @classmethod
    def setUpClass(cls):
        cls.devices = []
        try:
            cls.devices = [Device() for _ in range(DEVICES)]
            arguments = ["--in-process"]
            for device in cls.devices:
                arguments += ["--device", f"tcp:127.0.0.1:{device.port}"]
            cls.serve = Serve(*arguments)
        except Exception:
            cls.end_devices()
            raise
        cls.ids = [str(number) for number in range(1, DEVICES + 1)]

    @classmethod
    def end_devices(cls):
        for device in cls.devices:
            device.end()

    @classmethod
    def tearDownClass(cls):
        cls.serve.end()
        cls.end_devices()

    def setUp(self):
        for id in self.ids:
            self.assertTrue(self.serve.wait_open(id), self.serve.device(id))

    def test_each_device_gets_its_own_opening_text_once(self):
        def inits(lines):
            return [line["command"] for line in lines if line["command"] == "init"]
        self.assertEqual(waiting_for(zip(self.ids, self.devices), lambda id, c: inits(c)), [],
                         "devices that never got their opening text")
        time.sleep(0.2)  # an opening text sent twice, or to a neighbour, shows by now
        for id, device in zip(self.ids, self.devices):
            self.assertEqual(inits(commands(device)), ["init"], f"device {id}")

    def test_commands_sent_at_once_each_reach_their_own_device(self):
        # The same goto on every device, then a move that names its device:
        # a callback that reached a neighbour shows in either.
        rounds = [
            ("goto", lambda number: {"kind": "goto", "preset": 5, "wait": True}, lambda number: [5]),
            ("move", lambda number: {"kind": "move", "pan": number, "tilt": -number, "zoom": 100 + number, "wait": True},
             lambda number: [number, -number, 100 + number]),
        ]
        for kind, body, args in rounds:
            with self.subTest(kind=kind):
                before = {id: len(commands(device)) for id, device in zip(self.ids, self.devices)}
                with concurrent.futures.ThreadPoolExecutor(max_workers=DEVICES) as pool:
                    answers = dict(zip(self.ids, pool.map(
                        lambda id: self.serve.command(body(int(id)), device=id), self.ids)))
                called = {id: (status, outcome["outcome"], outcome.get("result"), outcome.get("delivered"),
                               [sent["delivered"] for sent in outcome.get("sent", [])])
                          for id, (status, outcome) in answers.items()}
                wrong = {id: answer for id, answer in called.items() if answer != (200, "called", 0, True, [True])}
                self.assertEqual(wrong, {}, f"{kind}s not called with one sending, delivered")
                self.assertEqual(waiting_for(zip(self.ids, self.devices), lambda id, c: len(c) > before[id]), [],
                                 f"devices that received nothing of their {kind}")
                time.sleep(0.2)  # bytes delivered to a neighbour as well show by now
                received = {id: [(line["command"], line["args"], line["bytes"])
                                 for line in commands(device)[before[id]:]]
                            for id, device in zip(self.ids, self.devices)}
                expected = {id: [(kind, args(int(id)), outcome["sent"][0]["hex"])] for id, (_, outcome) in answers.items()}
                self.assertEqual(received, expected, "what each device received against what its outcome names")
        with self.serve.events.lock:
            strays = [event for event in self.serve.events.events
                      if event["type"] == "notice" and "outside its calls" in event.get("message", "")]
        self.assertEqual(strays, [], "a callback of a call was counted as no call's")


if __name__ == "__main__":
    unittest.main()

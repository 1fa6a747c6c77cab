#!/usr/bin/python3
# `ptzhost serve --onvif` end to end: our driver in its driver process, two
# simulated devices (one moving to positions, one by speed), and libonvif
# (onvif_client, a client this project did not write) as the ONVIF software.
# Each ONVIF step is checked where it lands: at the devices' JSON reports.
# Each refusal is a SOAP fault that reaches no device, and ONVIF's commands
# show in the console's event stream. A ContinuousMove without a Timeout ends
# after the advertised DefaultPTZTimeout; a Stop to a device that cannot be
# reached is a fault; the status tells a position only where the host placed
# the head. Everything on 127.0.0.1; every wait bounded.
#   serve_onvif_test.py PTZHOST DRIVER PTZDEVICE ONVIF_CLIENT
import base64
import datetime
import hashlib
import http.client
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import unittest

WAIT_S = 10
PASSWORD = "correct horse"
PTZHOST = DRIVER = PTZDEVICE = CLIENT = None


class Device:
    """A ptzdevice --json on 127.0.0.1, its report lines read from a file."""

    def __init__(self, folder, name, moves):
        self.log = os.path.join(folder, name + ".jsonl")
        with open(self.log, "w") as out:
            self.process = subprocess.Popen([PTZDEVICE, "--listen", "127.0.0.1:0", "--json", "--moves", moves],
                                            stdout=out, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + WAIT_S
        self.port = None
        while self.port is None and time.monotonic() < deadline:
            with open(self.log) as lines:
                found = re.search(r"listening on 127\.0\.0\.1:(\d+)", lines.read())
            self.port = found.group(1) if found else time.sleep(0.02)
        if self.port is None:
            raise RuntimeError("ptzdevice did not say where it listens")

    def commands(self):
        with open(self.log) as lines:
            return [json.loads(line) for line in lines if line.startswith("{") and '"command"' in line]

    def wait(self, count):
        """The commands once there are at least `count` of them (or what came within the wait)."""
        deadline = time.monotonic() + WAIT_S
        while time.monotonic() < deadline:
            commands = self.commands()
            if len(commands) >= count:
                return commands
            time.sleep(0.02)
        return self.commands()

    def end(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=WAIT_S)


def digest(nonce, created, password):
    return base64.b64encode(hashlib.sha1(nonce + created.encode() + password.encode()).digest()).decode()


def security(password=PASSWORD, created=None, nonce=None):
    """A WS-Security UsernameToken header, as ONVIF clients sign theirs."""
    nonce = nonce or os.urandom(16)
    created = created or datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
    return ('<s:Header><wsse:Security xmlns:wsse="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd" '
            'xmlns:wsu="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd">'
            '<wsse:UsernameToken><wsse:Username>operator</wsse:Username>'
            '<wsse:Password Type="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest">'
            f'{digest(nonce, created, password)}</wsse:Password>'
            f'<wsse:Nonce EncodingType="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary">'
            f'{base64.b64encode(nonce).decode()}</wsse:Nonce><wsu:Created>{created}</wsu:Created>'
            '</wsse:UsernameToken></wsse:Security></s:Header>')


def envelope(header, body):
    return ('<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" '
            'xmlns:tptz="http://www.onvif.org/ver20/ptz/wsdl" xmlns:tt="http://www.onvif.org/ver10/schema">'
            f'{header}<s:Body>{body}</s:Body></s:Envelope>')


def goto(profile="profile_1", preset=3):
    return f"<tptz:GotoPreset><tptz:ProfileToken>{profile}</tptz:ProfileToken><tptz:PresetToken>{preset}</tptz:PresetToken></tptz:GotoPreset>"


class ServeOnvif(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.credentials = os.path.join(cls.folder.name, "credentials")
        with open(cls.credentials, "w") as file:
            file.write("operator:" + PASSWORD + "\n")
        cls.positioned = Device(cls.folder.name, "positioned", "position")
        cls.speedy = Device(cls.folder.name, "speedy", "speed")
        cls.serve = subprocess.Popen([PTZHOST, "serve", DRIVER, "--listen", "127.0.0.1:0",
                                      "--device", f"tcp:127.0.0.1:{cls.positioned.port}", "--moves", "position",
                                      "--device", f"tcp:127.0.0.1:{cls.speedy.port}", "--moves", "speed",
                                      "--onvif", "127.0.0.1:0", "--onvif-user-file", cls.credentials],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        cls.printed, cls.console, cls.onvif = [], None, None
        # What serve prints, read on a thread of its own (so it never blocks on a full pipe).
        threading.Thread(target=lambda: cls.printed.extend(cls.serve.stdout), daemon=True).start()
        deadline = time.monotonic() + WAIT_S
        while cls.onvif is None and time.monotonic() < deadline and cls.serve.poll() is None:
            time.sleep(0.02)
            for line in list(cls.printed):
                console = re.search(r"http://(127\.0\.0\.1:\d+)/\?token=([0-9a-f]+)", line)
                cls.console = console.groups() if console else cls.console
                onvif = re.search(r"ONVIF device service at (http://127\.0\.0\.1:(\d+)/onvif/device_service)", line)
                cls.onvif = onvif.groups() if onvif else cls.onvif
        if cls.console is None or cls.onvif is None:
            cls.tearDownClass()
            raise RuntimeError("ptzhost serve did not print both addresses: %r" % cls.printed)
        cls.events, cls.lock = [], threading.Lock()
        threading.Thread(target=cls.listen, daemon=True).start()
        # Both instances open (each device sees its driver's opening) before any step.
        if len(cls.positioned.wait(1)) < 1 or len(cls.speedy.wait(1)) < 1:
            cls.tearDownClass()
            raise RuntimeError("the devices did not see their instances open")

    @classmethod
    def tearDownClass(cls):
        if cls.serve.poll() is None:
            cls.serve.terminate()
            cls.serve.wait(timeout=WAIT_S)
        for device in (cls.positioned, cls.speedy):
            device.end()
        cls.folder.cleanup()

    @classmethod
    def listen(cls):
        host, token = cls.console
        connection = http.client.HTTPConnection(host)
        connection.request("GET", f"/api/events?token={token}", headers={"Host": host})
        for line in connection.getresponse():
            if line.startswith(b"data: "):
                with cls.lock:
                    cls.events.append(json.loads(line[6:]))

    def client(self, profile, *steps):
        run = subprocess.run([CLIENT, self.onvif[0], self.credentials, "--profile", str(profile), *steps],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(run.stdout.splitlines(), ["ok " + step for step in steps], run.stderr)
        self.assertEqual(run.returncode, 0)

    def post(self, path, body):
        """(HTTP status, reply text) of one SOAP request sent as is."""
        connection = http.client.HTTPConnection("127.0.0.1", int(self.onvif[1]), timeout=WAIT_S)
        connection.request("POST", path, body=body, headers={"Content-Type": "application/soap+xml; charset=utf-8"})
        response = connection.getresponse()
        return response.status, response.read().decode(errors="replace")

    def quiet(self, before_positioned, before_speedy):
        """The devices saw nothing new (within a short bounded look)."""
        time.sleep(0.3)
        self.assertEqual(len(self.positioned.commands()), before_positioned)
        self.assertEqual(len(self.speedy.commands()), before_speedy)

    def test_1_position_device_moves_stores_and_returns_to_a_preset_and_runs_aux_by_name(self):
        start, others = len(self.positioned.commands()), len(self.speedy.commands())
        self.client(0, "capabilities", "profile", "absolute 0.5 0.25 0.1", "set 3", "absolute -0.5 -0.75 0",
                    "goto 3", "aux Jump")
        commands = self.positioned.wait(start + 5)[start:]
        self.assertEqual([(c["command"], c["args"]) for c in commands],
                         [("move", [50, 25, 10]), ("store", [3]), ("move", [-50, -75, 0]), ("goto", [3]), ("aux", [4])])
        went = commands[3]
        self.assertEqual((went["pan"], went["tilt"], went["zoom"]), (50, 25, 10), "GotoPreset 3 returns to the stored place")
        self.assertEqual(commands[4]["aux"], "Jump")
        self.assertTrue(all(c["ok"] for c in commands), commands)
        self.quiet(start + 5, others)  # the other profile's device moved not at all

    def test_2_speed_device_takes_a_continuous_move_and_a_stop(self):
        start, others = len(self.speedy.commands()), len(self.positioned.commands())
        self.client(1, "capabilities", "profile", "move 0.5 -0.25 0", "stop")
        commands = self.speedy.wait(start + 2)[start:]
        self.assertEqual([(c["command"], c["args"]) for c in commands][:2], [("move", [50, -25, 0]), ("move", [0, 0, 0])])
        self.assertEqual(commands[-1]["speed"], [0, 0, 0], "the stop left the device still")
        self.assertEqual(len(self.positioned.commands()), others)

    def test_3_a_continuous_move_on_the_position_device_is_a_fault_and_reaches_nothing(self):
        before = len(self.positioned.commands()), len(self.speedy.commands())
        run = subprocess.run([CLIENT, self.onvif[0], self.credentials, "--profile", "0", "capabilities", "profile", "move 1 0 0"],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 1)
        self.assertIn("failed move 1 0 0: ter:InvalidArgVal", run.stdout)
        self.quiet(*before)

    def test_4_each_refusal_is_a_soap_fault_that_reaches_no_device(self):
        ptz = "/onvif/ptz_service"
        old = (datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(hours=1)).strftime("%Y-%m-%dT%H:%M:%SZ")
        replayed = security()
        # The one accepted request, so that its token's second use is a replay.
        status, reply = self.post(ptz, envelope(replayed, goto()))
        self.assertEqual(status, 200, reply)
        self.positioned.wait(len(self.positioned.commands()) + 1)
        time.sleep(0.2)
        before = len(self.positioned.commands()), len(self.speedy.commands())
        cases = {
            "no credentials": (ptz, envelope("", goto())),
            "wrong password": (ptz, envelope(security(password="not it"), goto())),
            "replayed nonce": (ptz, envelope(replayed, goto())),
            "stale Created": (ptz, envelope(security(created=old), goto())),
            "body over the bound": (ptz, envelope(security(), goto() + "<!--" + "x" * 70000 + "-->")),
            "malformed XML": (ptz, envelope(security(), goto()).replace("</s:Body>", "</s:Bod>")),
            "unknown operation": (ptz, envelope(security(), "<tptz:FlyAway><tptz:ProfileToken>profile_1</tptz:ProfileToken></tptz:FlyAway>")),
            "unknown profile": (ptz, envelope(security(), goto(profile="profile_9"))),
            "unknown preset": (ptz, envelope(security(), goto(preset=99999))),
        }
        for name, (path, body) in cases.items():
            with self.subTest(name):
                status, reply = self.post(path, body)
                self.assertGreaterEqual(status, 400, reply)
                self.assertRegex(reply, r"<[\w-]+:Fault\b", reply)
        self.quiet(*before)

    def test_5_onvif_and_page_commands_share_the_log_and_the_commanded_state(self):
        host, token = self.console
        self.client(0, "capabilities", "profile", "aux Loop")
        deadline, found = time.monotonic() + WAIT_S, []
        while not found and time.monotonic() < deadline:
            with self.lock:
                found = [e for e in self.events if e.get("type") == "call" and e.get("device") == "1"
                         and e.get("call", "").startswith("pddll_execute") and e.get("call", "").endswith(", 1)")]
            time.sleep(0.02) if not found else None
        self.assertTrue(found, "the ONVIF aux command is not in the console's event log")
        # A move from the page is what ONVIF's status then shows as commanded.
        connection = http.client.HTTPConnection(host, timeout=WAIT_S)
        connection.request("POST", "/api/devices/2/command", body=json.dumps({"kind": "move", "pan": 30, "tilt": 0, "zoom": -10}),
                           headers={"Host": host, "Authorization": f"Bearer {token}", "Content-Type": "application/json"})
        self.assertEqual(connection.getresponse().status, 202)
        status, reply = self.post("/onvif/ptz_service", envelope(security(), "<tptz:GetStatus><tptz:ProfileToken>profile_2</tptz:ProfileToken></tptz:GetStatus>"))
        self.assertEqual(status, 200, reply)
        self.assertRegex(reply, r"<tt:PanTilt>MOVING</tt:PanTilt>")
        self.client(1, "capabilities", "profile", "stop")
        status, reply = self.post("/onvif/ptz_service", envelope(security(), "<tptz:GetStatus><tptz:ProfileToken>profile_2</tptz:ProfileToken></tptz:GetStatus>"))
        self.assertRegex(reply, r"<tt:PanTilt>IDLE</tt:PanTilt>")

    def test_6_the_password_is_never_printed(self):
        self.assertFalse(any(PASSWORD in line for line in self.printed), self.printed)


def start_serve(folder, *args):
    """ptzhost serve --onvif with a user file in `folder`: (process, console (host, token), ONVIF (url, port), credentials)."""
    credentials = os.path.join(folder, "credentials")
    with open(credentials, "w") as file:
        file.write("operator:" + PASSWORD + "\n")
    serve = subprocess.Popen([PTZHOST, "serve", DRIVER, "--listen", "127.0.0.1:0", *args,
                              "--onvif", "127.0.0.1:0", "--onvif-user-file", credentials],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    printed, console, onvif = [], None, None
    threading.Thread(target=lambda: printed.extend(serve.stdout), daemon=True).start()
    deadline = time.monotonic() + WAIT_S
    while (console is None or onvif is None) and time.monotonic() < deadline and serve.poll() is None:
        time.sleep(0.02)
        for line in list(printed):
            found = re.search(r"http://(127\.0\.0\.1:\d+)/\?token=([0-9a-f]+)", line)
            console = found.groups() if found else console
            found = re.search(r"ONVIF device service at (http://127\.0\.0\.1:(\d+)/onvif/device_service)", line)
            onvif = found.groups() if found else onvif
    if console is None or onvif is None:
        serve.kill()
        raise RuntimeError("ptzhost serve did not print both addresses: %r" % printed)
    return serve, console, onvif, credentials


def signed(port, body):
    """(HTTP status, reply text) of one signed PTZ request."""
    connection = http.client.HTTPConnection("127.0.0.1", int(port), timeout=WAIT_S)
    connection.request("POST", "/onvif/ptz_service", body=envelope(security(), body),
                       headers={"Content-Type": "application/soap+xml; charset=utf-8"})
    response = connection.getresponse()
    return response.status, response.read().decode(errors="replace")


class LeasesAndStatus(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.speedy = Device(self.folder.name, "speedy", "speed")
        self.positioned = Device(self.folder.name, "positioned", "position")
        self.addCleanup(self.speedy.end)
        self.addCleanup(self.positioned.end)
        self.serve, self.console, self.onvif, _ = start_serve(
            self.folder.name, "--move-lease", "1", "--device", f"tcp:127.0.0.1:{self.speedy.port}",
            "--device", f"tcp:127.0.0.1:{self.positioned.port}", "--moves", "position")
        self.addCleanup(lambda: (self.serve.terminate(), self.serve.wait(timeout=WAIT_S)))
        self.assertGreaterEqual(len(self.speedy.wait(1)), 1)
        self.assertGreaterEqual(len(self.positioned.wait(1)), 1)

    def ptz(self, body, profile="profile_1"):
        status, reply = signed(self.onvif[1], body.replace("PROFILE", f"<tptz:ProfileToken>{profile}</tptz:ProfileToken>"))
        return status, reply

    def test_a_continuous_move_without_a_timeout_ends_after_the_advertised_default(self):
        status, reply = self.ptz("<tptz:GetConfigurations/>")
        self.assertEqual(status, 200, reply)
        self.assertIn("<tt:DefaultPTZTimeout>PT1S</tt:DefaultPTZTimeout>", reply)
        sent = time.monotonic()
        status, reply = self.ptz("<tptz:ContinuousMove>PROFILE<tptz:Velocity><tt:PanTilt x='0.5' y='0'/></tptz:Velocity>"
                                 "</tptz:ContinuousMove>")
        self.assertEqual(status, 200, reply)
        commands = self.speedy.wait(3)  # the opening, the move and the host's stop
        self.assertEqual([(c["command"], c["args"]) for c in commands[1:3]], [("move", [50, 0, 0]), ("move", [0, 0, 0])])
        took = time.monotonic() - sent
        print(f"ContinuousMove without a Timeout stopped after {took:.2f} s (DefaultPTZTimeout PT1S)", file=sys.stderr)
        self.assertGreater(took, 0.9)
        self.assertLess(took, 3)

    def test_a_stop_to_a_device_that_cannot_be_reached_is_a_fault(self):
        for profile, device in (("profile_1", self.speedy), ("profile_2", self.positioned)):
            device.end()
        host, token = self.console
        deadline = time.monotonic() + WAIT_S
        while time.monotonic() < deadline:
            connection = http.client.HTTPConnection(host, timeout=WAIT_S)
            connection.request("GET", "/api/devices", headers={"Host": host, "Authorization": f"Bearer {token}"})
            if all(d["link"] == "down" for d in json.loads(connection.getresponse().read())):
                break
            time.sleep(0.05)
        for profile in ("profile_1", "profile_2"):
            with self.subTest(profile):
                status, reply = self.ptz("<tptz:Stop>PROFILE</tptz:Stop>", profile)
                self.assertEqual(status, 500, reply)
                self.assertIn("<env:Value>ter:LinkDown</env:Value>", reply)

    def test_the_status_tells_a_position_only_where_the_host_placed_the_head(self):
        def position():
            status, reply = self.ptz("<tptz:GetStatus>PROFILE</tptz:GetStatus>", "profile_2")
            self.assertEqual(status, 200, reply)
            found = re.search(r'<tt:PanTilt x="([-\d.]+)" y="([-\d.]+)"', reply)
            return found.groups() if found else None

        self.assertIsNone(position(), "nothing placed the head yet")
        absolute = "<tptz:AbsoluteMove>PROFILE<tptz:Position><tt:PanTilt x='{0}' y='{1}'/><tt:Zoom x='0'/></tptz:Position></tptz:AbsoluteMove>"
        steps = [(absolute.format(0.5, 0.25), ("0.5", "0.25")),
                 ("<tptz:SetPreset>PROFILE<tptz:PresetToken>3</tptz:PresetToken></tptz:SetPreset>", ("0.5", "0.25")),
                 (absolute.format(-0.5, 0), ("-0.5", "0")),
                 ("<tptz:GotoPreset>PROFILE<tptz:PresetToken>3</tptz:PresetToken></tptz:GotoPreset>", ("0.5", "0.25")),
                 ("<tptz:SendAuxiliaryCommand>PROFILE<tptz:AuxiliaryData>Jump</tptz:AuxiliaryData></tptz:SendAuxiliaryCommand>", None)]
        for count, (body, expected) in enumerate(steps, start=2):
            status, reply = self.ptz(body, "profile_2")
            self.assertEqual(status, 200, reply)
            self.positioned.wait(count)  # the command reached the device: its outcome is known
            deadline = time.monotonic() + WAIT_S
            while position() != expected and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertEqual(position(), expected, body)


class RandomPassword(unittest.TestCase):
    def test_without_a_user_file_a_random_password_is_printed_once_and_admits_a_client(self):
        with tempfile.TemporaryDirectory() as folder:
            device = Device(folder, "device", "speed")
            serve = subprocess.Popen([PTZHOST, "serve", DRIVER, "--listen", "127.0.0.1:0",
                                      "--device", f"tcp:127.0.0.1:{device.port}", "--onvif", "0"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            printed = []
            threading.Thread(target=lambda: printed.extend(serve.stdout), daemon=True).start()
            try:
                deadline, found = time.monotonic() + WAIT_S, None
                while found is None and time.monotonic() < deadline:
                    time.sleep(0.02)
                    found = next((re.search(r"at (http://127\.0\.0\.1:\d+/onvif/device_service) for user (\w+) "
                                            r"with password ([A-Za-z0-9]{24})$", line.rstrip())
                                  for line in list(printed) if "ONVIF" in line), None)
                self.assertIsNotNone(found, printed)
                url, user, password = found.groups()
                right, wrong = os.path.join(folder, "right"), os.path.join(folder, "wrong")
                with open(right, "w") as file:
                    file.write(f"{user}:{password}\n")
                with open(wrong, "w") as file:
                    file.write(f"{user}:{password[::-1]}\n")
                admitted = subprocess.run([CLIENT, url, right, "capabilities", "profile"], capture_output=True, text=True, timeout=60)
                refused = subprocess.run([CLIENT, url, wrong, "capabilities", "profile"], capture_output=True, text=True, timeout=60)
                self.assertEqual(admitted.stdout.splitlines(), ["ok capabilities", "ok profile"])
                self.assertIn("failed profile: ter:NotAuthorized", refused.stdout)
            finally:
                serve.terminate()
                serve.wait(timeout=WAIT_S)
                device.end()
            self.assertEqual(sum(password in line for line in printed), 1, "the password is printed once")


class StartRefusals(unittest.TestCase):
    """What serve refuses at once, with status 2, before any driver process or device link starts."""

    def start(self, *onvif_args):
        with tempfile.TemporaryDirectory() as folder:
            device = Device(folder, "device", "speed")
            try:
                run = subprocess.run([PTZHOST, "serve", DRIVER, "--listen", "127.0.0.1:0",
                                      "--device", f"tcp:127.0.0.1:{device.port}", *onvif_args],
                                     capture_output=True, text=True, timeout=WAIT_S)
                time.sleep(0.2)
                with open(device.log) as lines:
                    reached = [line for line in lines if '"connection"' in line or '"command"' in line]
            finally:
                device.end()
        return run, reached

    def test_a_busy_onvif_port_fails_before_anything_starts(self):
        import socket
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            run, reached = self.start("--onvif", str(taken.getsockname()[1]))  # a bare port: on 127.0.0.1
        self.assertEqual(run.returncode, 2, run.stderr)
        self.assertIn("cannot listen for ONVIF", run.stderr)
        self.assertEqual(reached, [], "the device was reached though serve could not start")

    def test_a_bad_or_unreadable_user_file_is_a_clear_error_that_shows_no_password(self):
        with tempfile.TemporaryDirectory() as folder:
            cases = {"no colon": "operator secret-one\n", "two lines": "operator:secret-two\nmore:secret-three\n",
                     "empty password": "operator:\n", "missing": None}
            for name, content in cases.items():
                with self.subTest(name):
                    path = os.path.join(folder, name.replace(" ", "_"))
                    if content is not None:
                        with open(path, "w") as file:
                            file.write(content)
                    run, reached = self.start("--onvif", "127.0.0.1:0", "--onvif-user-file", path)
                    self.assertEqual(run.returncode, 2, run.stderr)
                    self.assertIn(path, run.stderr)
                    self.assertNotIn("secret", run.stderr + run.stdout)
                    self.assertEqual(reached, [])

    def test_onvif_options_that_are_not_understood_are_refused(self):
        cases = [("--onvif", ""), ("--onvif", "port"), ("--onvif", "127.0.0.1:99999"), ("--onvif", "camera.example:80"),
                 ("--onvif", "0", "--onvif-velocity-scale", "0"), ("--onvif", "0", "--onvif-user-file", ""),
                 ("--onvif", "0", "--onvif-clock-window", "0"), ("--onvif", "0", "--onvif-clock-window", "-5"),
                 ("--onvif-clock-window", "600"),  # a window without an endpoint
                 ("--onvif-user-file", "/dev/null")]  # a user file without an endpoint
        for args in cases:
            with self.subTest(args):
                run, reached = self.start(*args)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertEqual(reached, [])


if __name__ == "__main__":
    PTZHOST, DRIVER, PTZDEVICE, CLIENT = sys.argv[1:5]
    unittest.main(argv=sys.argv[:1], verbosity=2)

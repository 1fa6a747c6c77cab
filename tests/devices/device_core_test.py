#!/usr/bin/python3
"""The device core under `ptzhost serve`, through the console's API on
loopback, with our driver in its driver process and the simulated device on a
real socket: every command's outcome is the driver's (waited for, with its id
in the events), the parameters a user set reach every new instance, and
`--state` keeps parameters and presets across restarts, whole or refused;
devices that share a driver process each get their own callbacks, and a
crash fails every device of its process and no other. A speed move lasts
only as long as its lease (renewed by newer moves), then the host stops the
device itself; answers say only what happened (a reopen whose opening never
arrived, a callback the interface does not allow in that call), and the host
knows the head's position only when its own commands placed it.

    device_core_test.py PTZHOST DRIVER PTZDEVICE [BROKEN_DRIVERS_FOLDER]

(the folder of the drivers with one planted fault each: libbroken_hangs.so, ...)
"""
import http.client
import json
import os
import random
import re
import pwd
import select
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "console"))
from console_session import EventLog, ReportingDevice, end_process  # noqa: E402

PTZHOST, DRIVER, PTZDEVICE = sys.argv[1:4]
BROKEN = sys.argv[4] if len(sys.argv) > 4 and not sys.argv[4].startswith("-") else ""
del sys.argv[1:4 + (1 if BROKEN else 0)]


def broken(fault):
    """The driver with that planted fault, or "" when there is none to be had."""
    path = os.path.join(BROKEN, f"libbroken_{fault}.so") if BROKEN else ""
    return path if path and os.path.exists(path) else ""


HANGING, CRASHING, PARAMETER_IN_EXECUTE, LATE_CALLBACK = (
    broken("hangs"), broken("crashes"), broken("set_parameter_in_execute"), broken("late_callback"))
WAIT_S = 10


class Device(ReportingDevice):
    """ptzdevice --json on 127.0.0.1:PORT, moving as told, its commands read as they come."""

    def __init__(self, port=0, moves="speed"):
        super().__init__(PTZDEVICE, port, ["--moves", moves])


class Serve:
    """ptzhost serve on our driver with the given devices and options."""

    def __init__(self, *args, driver=DRIVER):
        self.process = subprocess.Popen([PTZHOST, "serve", driver, "--listen", "127.0.0.1:0", *args],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        url = None
        self.started = []  # what serve printed up to its address
        deadline = time.monotonic() + WAIT_S
        while url is None and time.monotonic() < deadline and self.process.poll() is None:
            ready, _, _ = select.select([self.process.stdout], [], [], 0.2)
            # What serve prints before its address comes with it, at once: read on to the address.
            while ready and url is None:
                self.started.append(self.process.stdout.readline())
                found = re.search(r"http://(127\.0\.0\.1:\d+)/\?token=([0-9a-f]+)", self.started[-1])
                url = found.groups() if found else None
                ready = self.started[-1] != ""
        if url is None:
            self.end()
            raise RuntimeError("ptzhost serve did not print its address: " + self.process.stderr.read())
        self.host, self.token = url
        self.events = EventLog(self.host, self.token)

    def request(self, method, path, body=None):
        connection = http.client.HTTPConnection(self.host, timeout=30)
        headers = {"Host": self.host, "Authorization": f"Bearer {self.token}"}
        if body is not None:
            headers["Content-Type"] = "application/json"
        connection.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
        response = connection.getresponse()
        answer = response.status, json.loads(response.read() or b"null")
        connection.close()
        return answer

    def command(self, body, device="1"):
        return self.request("POST", f"/api/devices/{device}/command", body)

    def device(self, device="1"):
        _, devices = self.request("GET", "/api/devices")
        return next(d for d in devices if d["id"] == device)

    def wait_open(self, device="1"):
        deadline = time.monotonic() + WAIT_S
        while time.monotonic() < deadline:
            if self.device(device)["driver"] == "open":
                return True
            time.sleep(0.02)
        return False

    def end(self):
        end_process(self.process)

    def errors(self):
        """What serve wrote to standard error, once it has ended."""
        self.end()
        return self.process.stderr.read()


class Outcomes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.device = Device()
        cls.serve = Serve("--device", f"tcp:127.0.0.1:{cls.device.port}", "--model", "Dll-Model2")
        if not cls.device.wait(lambda c: "init" in c):
            raise RuntimeError("the device never got the opening text")

    @classmethod
    def tearDownClass(cls):
        cls.serve.end()
        cls.device.end()

    def test_a_refused_preset_is_answered_with_the_drivers_reason_and_reaches_nothing(self):
        before = self.device.commands()
        for kind in ("store", "goto", "aux"):
            with self.subTest(kind=kind):
                field = "index" if kind == "aux" else "preset"
                status, body = self.serve.command({"kind": kind, field: 2, "wait": True})
                self.assertEqual(status, 422, body)
                self.assertEqual((body["outcome"], body["refusal"], body["result"]), ("refused", "driverRefused", -2))
                self.assertIn("pddll_errRefused", body["error"])
                event = self.serve.events.wait_event(lambda e, i=body["id"]: e["type"] == "outcome" and e.get("command") == i)
                self.assertIsNotNone(event, "the outcome's event names the command's id")
        time.sleep(0.3)
        self.assertEqual(self.device.commands(), before, "a refused command reached the device")
        self.assertNotIn(2, [p["number"] for p in self.serve.device()["presets"]], "a refused store stored nothing")

    def test_a_called_command_is_answered_with_its_bytes_and_its_events_carry_its_id(self):
        status, body = self.serve.command({"kind": "store", "preset": 5, "name": "Gate", "wait": True})
        self.assertEqual(status, 200, body)
        self.assertEqual((body["outcome"], body["result"], body["delivered"]), ("called", 0, True))
        self.assertEqual(body["sent"][0]["hex"], "73 74 6F 2D 2D 20 20 35 00")
        self.assertTrue(self.device.wait(lambda c: "store" in c))
        call = self.serve.events.wait_event(lambda e: e["type"] == "call" and e.get("command") == body["id"])
        self.assertEqual(call["call"], "pddll_execute(handle, 103, 5)")
        self.assertIn({"number": 5, "name": "Gate", "position": None}, self.serve.device()["presets"])

        status, queued = self.serve.command({"kind": "goto", "preset": 5})
        self.assertEqual(status, 202, queued)
        self.assertGreater(queued["id"], body["id"])
        outcome = self.serve.events.wait_event(lambda e: e["type"] == "outcome" and e.get("command") == queued["id"])
        self.assertEqual(outcome["outcome"], "called")

    def test_the_model_is_the_instances_init_value(self):
        device = self.serve.device()
        self.assertEqual(device["model"], "Dll-Model2")
        init = self.serve.events.wait_event(lambda e: e["type"] == "call" and e["call"].startswith("pddll_init("))
        self.assertIsNotNone(init)
        self.assertIn(", 1, 0, sendData", init["call"], "the second model's index is the initValue")

    def test_an_unknown_model_is_refused_at_start(self):
        serve = subprocess.run([PTZHOST, "serve", DRIVER, "--listen", "127.0.0.1:0", "--model", "Nope"],
                               capture_output=True, text=True, timeout=WAIT_S)
        self.assertEqual(serve.returncode, 2, serve.stderr)
        self.assertIn("Dll_Model1", serve.stderr)

    def test_a_long_text_reaches_a_sound_driver_and_a_longer_one_is_refused_before_any_call(self):
        status, body = self.serve.command({"kind": "control", "id": "4", "value": "x" * 4097, "wait": True})
        self.assertEqual((status, body["refusal"]), (400, "invalid"), body)  # a command's own bound, before any call
        status, body = self.serve.command({"kind": "control", "id": "4", "value": "x" * 4000, "wait": True})
        self.assertEqual(status, 200, body)
        self.assertEqual(self.serve.device()["driver"], "open")


class StateKept(unittest.TestCase):
    def test_parameters_reach_the_instance_opened_after_the_device_came_back(self):
        device = Device()
        serve = Serve("--device", f"tcp:127.0.0.1:{device.port}")
        try:
            self.assertTrue(device.wait(lambda c: "init" in c))
            for name, value in (("Acceleration", "3"), ("address", "9")):
                status, body = serve.command({"kind": "event", "name": name, "value": value, "wait": True})
                self.assertEqual(status, 200, body)
            self.assertEqual(serve.device()["parameters"],
                             [{"name": "Acceleration", "value": "3"}, {"name": "address", "value": "5"}],
                             "in the order set, as the driver corrected them")
            port = device.port
            device.end()
            device = Device(port)  # the same device, restarted: it knows nothing
            self.assertTrue(device.wait(lambda c: "init" in c, within=15), "the instance was not reopened")
            restored = [serve.events.wait_event(lambda e, n=n: e["type"] == "restored" and e["name"] == n)
                        for n in ("Acceleration", "address")]
            self.assertTrue(all(restored), "the log says which parameters were sent again")
            calls = [e for e in serve.events.events if e["type"] == "call" and "handleEvent" in e["call"]]
            self.assertEqual(calls[-2:][0]["call"], 'pddll_handleEvent(handle, "Acceleration", "3")')
            self.assertEqual(calls[-1]["call"], 'pddll_handleEvent(handle, "address", "5")')
            status, body = serve.command({"kind": "goto", "preset": 4, "wait": True})
            self.assertEqual(status, 200, body)
            self.assertTrue(device.wait(lambda c: "goto" in c))
            self.assertEqual(device.commands(), ["init", "event", "goto"],
                             "the parameter's bytes come before the next command")
        finally:
            serve.end()
            device.end()

    def test_a_restarted_serve_keeps_parameters_and_preset_names(self):
        with tempfile.TemporaryDirectory() as folder:
            state = os.path.join(folder, "serve.state")
            device = Device()
            try:
                serve = Serve("--device", f"tcp:127.0.0.1:{device.port}", "--state", state)
                self.assertTrue(serve.wait_open())
                serve.command({"kind": "event", "name": "Acceleration", "value": "7", "wait": True})
                status, _ = serve.command({"kind": "store", "preset": 9, "name": "Porch", "wait": True})
                self.assertEqual(status, 200)
                # The host's own changes of its names are kept as a store's are.
                self.assertEqual(serve.command({"kind": "store", "preset": 10, "name": "Drop", "wait": True})[0], 200)
                self.assertEqual(serve.request("POST", "/api/devices/1/presets/9/name", {"name": "Porch \u00e9"})[0], 200)
                self.assertEqual(serve.request("DELETE", "/api/devices/1/presets/10")[0], 200)
                serve.end()
                serve = Serve("--device", f"tcp:127.0.0.1:{device.port}", "--state", state)
                self.assertTrue(serve.wait_open())
                kept = serve.device()
                self.assertEqual(kept["parameters"], [{"name": "Acceleration", "value": "7"}])
                self.assertEqual(kept["presets"], [{"number": 9, "name": "Porch \u00e9", "position": None}])
                self.assertIsNotNone(serve.events.wait_event(
                    lambda e: e["type"] == "call" and e["call"] == 'pddll_handleEvent(handle, "Acceleration", "7")'),
                    "the kept parameter reached the new instance")
                serve.end()
            finally:
                device.end()

    def test_a_damaged_or_foreign_state_file_is_refused_and_left_as_it_was(self):
        with tempfile.TemporaryDirectory() as folder:
            state = os.path.join(folder, "serve.state")
            serve = Serve("--state", state)
            serve.command({"kind": "event", "name": "Acceleration", "value": "2", "wait": True})
            serve.command({"kind": "store", "preset": 4, "name": "Hall", "wait": True})
            serve.end()
            with open(state, "rb") as file:
                whole = file.read()
            self.assertGreater(len(whole), 20)
            damaged = os.path.join(folder, "damaged.state")
            for cut in [*range(len(whole))] + ["foreign"]:
                text = b"[Desktop Entry]\nName=ptzhost\n" if cut == "foreign" else whole[:cut]
                with open(damaged, "wb") as file:
                    file.write(text)
                with self.subTest(cut=cut):
                    run = subprocess.run([PTZHOST, "serve", DRIVER, "--listen", "127.0.0.1:0", "--state", damaged],
                                         capture_output=True, timeout=WAIT_S)
                    self.assertEqual(run.returncode, 2, run.stdout)
                    self.assertIn(b"damaged.state", run.stderr)
                    with open(damaged, "rb") as file:
                        self.assertEqual(file.read(), text, "the refused file was changed")

    def test_a_serve_killed_during_changes_leaves_a_whole_state_it_made(self):
        """1,000 changes, each written soon after it is answered, with serve killed at random moments: each restart
        reads a whole state, one of those the changes made: never older than the one read before, never newer than
        the last change sent."""
        with tempfile.TemporaryDirectory() as folder:
            state = os.path.join(folder, "serve.state")
            random.seed(25)
            floor, ceiling, attempted, kills = 0, 0, 0, 0
            while (attempted < 1000 or kills < 10) and kills < 150:  # fewer changes a round on a loaded machine
                serve = Serve("--state", state)  # a file that is not whole would end it with exit 2
                parameters = serve.device()["parameters"]
                kept = int(parameters[0]["value"]) if parameters else 0
                self.assertTrue(floor <= kept <= ceiling, f"the file holds {kept}, not one from {floor} to {ceiling}")
                floor = ceiling = kept
                answered = []

                def change(serve=serve, first=kept + 1):
                    for value in range(first, first + 1000):
                        try:
                            status, _ = serve.command({"kind": "event", "name": "Acceleration",
                                                       "value": str(value), "wait": True})
                        except (OSError, http.client.HTTPException):
                            return
                        if status != 200:
                            return
                        answered.append(value)

                worker = threading.Thread(target=change)
                worker.start()
                time.sleep(random.uniform(0.02, 0.3))
                serve.process.send_signal(signal.SIGKILL)
                serve.process.wait()
                worker.join(timeout=WAIT_S)
                kills += 1
                attempted += len(answered) + 1
                ceiling = (answered[-1] if answered else kept) + 1  # the one sent when serve was killed, at most
            print(f"{attempted} changes, {kills} kills: each restart read a whole state", file=sys.stderr)
            self.assertGreaterEqual(attempted, 1000)
            self.assertGreaterEqual(kills, 10)

    def test_nothing_answered_is_lost_at_sigterm(self):
        """Changes answered just before SIGTERM are in the file once serve has ended: the end writes what is pending."""
        with tempfile.TemporaryDirectory() as folder:
            state = os.path.join(folder, "serve.state")
            serve = Serve("--state", state)
            for preset in range(3, 23):
                status, body = serve.command({"kind": "store", "preset": preset, "name": f"P{preset}", "wait": True})
                self.assertEqual(status, 200, body)
            status, _ = serve.command({"kind": "event", "name": "Acceleration", "value": "last", "wait": True})
            self.assertEqual(status, 200)
            serve.process.send_signal(signal.SIGTERM)
            self.assertEqual(serve.process.wait(timeout=WAIT_S), 0)
            with open(state, encoding="utf-8") as file:
                text = file.read()
            self.assertEqual(re.findall(r'^preset (\d+) "P\1"$', text, re.M), [str(p) for p in range(3, 23)], text)
            self.assertIn('parameter "Acceleration" "last"', text)


def uri(device):
    return f"tcp:127.0.0.1:{device.port}"


def entries(path):
    """The state file's device entries: (uri, [its lines, the device line first]) in file order."""
    found = []
    with open(path, encoding="utf-8") as file:
        for line in file.read().splitlines()[1:-1]:
            if line.startswith("device "):
                found.append((re.match(r'device "\d+" "(.*)"$', line).group(1), [line]))
            else:
                found[-1][1].append(line)
    return found


def presets(serve, device):
    return [(p["number"], p["name"]) for p in serve.device(device)["presets"]]


def refused_start(state):
    """serve started on the state file: its exit status and error output, the wait bounded (a FIFO that hangs fails)."""
    run = subprocess.run([PTZHOST, "serve", DRIVER, "--listen", "127.0.0.1:0", "--state", state],
                         capture_output=True, text=True, timeout=WAIT_S)
    return run.returncode, run.stderr


class StateFileOfOneRun(unittest.TestCase):
    """What one run may do to a state file others' devices share, and what it refuses to start on."""

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.state = os.path.join(self.folder, "serve.state")
        self.devices = [Device() for _ in range(3)]
        self.addCleanup(lambda: [device.end() for device in self.devices])

    def serve(self, *devices):
        arguments = []
        for device in devices:
            arguments += ["--device", uri(device)]
        serve = Serve(*arguments, "--state", self.state)
        self.addCleanup(serve.end)
        for id in range(1, len(devices) + 1):
            self.assertTrue(serve.wait_open(str(id)), serve.device(str(id)))
        return serve

    def store(self, serve, device, preset, name):
        status, body = serve.command({"kind": "store", "preset": preset, "name": name, "wait": True}, device=device)
        self.assertEqual(status, 200, body)

    def test_the_entries_of_devices_not_in_this_run_are_kept_whole_and_named_at_start(self):
        a, b, c = self.devices
        serve = self.serve(a, b)
        self.store(serve, "1", 3, "A3")
        self.store(serve, "1", 4, "A4")
        status, _ = serve.command({"kind": "event", "name": "Acceleration", "value": "7", "wait": True}, device="1")
        self.assertEqual(status, 200)
        self.store(serve, "2", 5, "B5")
        serve.end()
        before = dict(entries(self.state))

        serve = self.serve(c)
        started = "".join(serve.started)
        self.assertIn(f'kept, not in this run: "{uri(a)}" (2 presets, 1 parameter)', started)
        self.assertIn(f'kept, not in this run: "{uri(b)}" (1 preset, 0 parameters)', started)
        self.assertEqual(presets(serve, "1"), [], "another device's presets were given to this one")
        self.store(serve, "1", 6, "C6")
        serve.end()
        after = entries(self.state)
        self.assertEqual([entry_uri for entry_uri, _ in after], [uri(c), uri(a), uri(b)])
        self.assertEqual(dict(after)[uri(a)], before[uri(a)], "the entry of a device not in the run was changed")
        self.assertEqual(dict(after)[uri(b)], before[uri(b)])

        serve = self.serve(a, b)
        self.assertEqual(presets(serve, "1"), [(3, "A3"), (4, "A4")])
        self.assertEqual(serve.device("1")["parameters"], [{"name": "Acceleration", "value": "7"}])
        self.assertEqual(presets(serve, "2"), [(5, "B5")])
        named = [line for line in serve.started if "kept, not in this run" in line]
        self.assertEqual(len(named), 1, named)
        self.assertIn(f'"{uri(c)}" (1 preset, 0 parameters)', named[0], "only the device of the other run is named")

    def test_devices_are_matched_by_uri_after_a_reorder_and_the_start_says_so(self):
        a, b, _ = self.devices
        serve = self.serve(a, b)
        self.store(serve, "1", 3, "on A")
        self.store(serve, "2", 4, "on B")
        serve.end()
        serve = self.serve(b, a)
        started = "".join(serve.started)
        self.assertIn(f"{uri(b)} was device 2 in the state file, is device 1 now", started)
        self.assertIn(f"{uri(a)} was device 1 in the state file, is device 2 now", started)
        self.assertEqual(presets(serve, "1"), [(4, "on B")], "the presets did not follow their device")
        self.assertEqual(presets(serve, "2"), [(3, "on A")])

    def test_a_second_serve_on_a_locked_file_exits_2_naming_the_first(self):
        first = self.serve()
        status, errors = refused_start(self.state)
        self.assertEqual(status, 2, errors)
        self.assertIn(f"in use by another ptzhost serve (process {first.process.pid})", errors)
        first.end()
        again = self.serve()  # the lock ends with the serve that held it
        again.end()

    def test_a_state_file_that_cannot_be_kept_is_refused_at_start_naming_why(self):
        root = os.geteuid() == 0

        def immutable(path):
            """root writes whatever the mode says: only an immutable file or folder is not writable for it."""
            made = subprocess.run(["chattr", "+i", path], capture_output=True).returncode == 0
            if made:
                self.addCleanup(subprocess.run, ["chattr", "-i", path], capture_output=True)
            return made

        def case(name):
            place = os.path.join(self.folder, name.replace(" ", "-"))
            os.mkdir(place, 0o700)
            self.addCleanup(os.chmod, place, 0o700)
            return place, os.path.join(place, "serve.state")

        def written(path, mode=0o600):
            """A whole state file of no device (format 1, which every ptzhost reads): only the case makes it wrong."""
            with open(path, "w") as file:
                file.write("ptzhost state 1\nend 1 743f1062\n")
            os.chmod(path, mode)

        def fifo(place, path):
            os.mkfifo(path, 0o600)

        def folder(place, path):
            os.mkdir(path, 0o700)

        def symlink(place, path):
            written(os.path.join(place, "elsewhere"))
            os.symlink("elsewhere", path)

        def device(place, path):
            if not root:
                return "a device node is made by root only"
            os.mknod(path, stat.S_IFCHR | 0o600, os.makedev(1, 3))

        def unwritable(place, path):
            written(path, 0o400)
            if root and not immutable(path):
                return "root writes any file, and chattr +i is not allowed here"

        def unwritable_folder(place, path):
            if root and not immutable(place):
                return "root writes any folder, and chattr +i is not allowed here"
            if not root:
                os.chmod(place, 0o500)

        def another_users(place, path):
            if not root:
                return "only root can give a file to another user"
            written(path)
            os.chown(path, pwd.getpwnam("nobody").pw_uid, -1)

        def group_writable(place, path):
            written(path, 0o620)

        def other_writable(place, path):
            written(path, 0o602)

        def open_folder(place, path):
            os.chmod(place, 0o777)

        def group_folder(place, path):
            os.chmod(place, 0o770)

        def linked_lock(place, path):
            written(os.path.join(place, "elsewhere"))
            os.symlink("elsewhere", path + ".lock")

        cases = [
            ("a FIFO", fifo, "is a FIFO, not a regular file"),
            ("a folder", folder, "is a folder, not a regular file"),
            ("a symbolic link", symlink, "is a symbolic link: each write replaces the file by a rename"),
            ("a device", device, "is a device, not a regular file"),
            ("not writable", unwritable, "cannot be written"),
            ("a folder not writable", unwritable_folder, "cannot be written"),
            ("another user's", another_users, "belongs to user"),
            ("writable by the group", group_writable, "can be written by other users (mode 0620)"),
            ("writable by others", other_writable, "can be written by other users (mode 0602)"),
            ("in a folder others write, not sticky", open_folder, "can be written by other users and is not sticky"),
            ("in a folder the group writes, not sticky", group_folder, "is not sticky (mode 0770)"),
            ("its lock a symbolic link", linked_lock, ".lock is a symbolic link"),
        ]
        for name, make, reason in cases:
            with self.subTest(name):
                place, path = case(name)
                skipped = make(place, path)
                if skipped:
                    self.skipTest(skipped)
                left = sorted(os.listdir(place))
                status, errors = refused_start(path)
                self.assertEqual(status, 2, errors)
                self.assertIn(path, errors)
                self.assertIn(reason, errors)
                self.assertEqual(sorted(os.listdir(place)), left, "the refused start made or removed files")
        # A sticky folder others write (as /tmp is) is sound: no other user can replace a file of this user's there.
        place, path = case("sticky")
        os.chmod(place, 0o1777)
        self.state = path
        self.serve().end()

    def test_a_write_failure_at_run_time_is_printed_and_shown_until_a_write_succeeds(self):
        place = os.path.join(self.folder, "kept")
        os.mkdir(place, 0o700)
        self.state = os.path.join(place, "serve.state")
        serve = self.serve()
        self.assertEqual(serve.request("GET", "/api/state"), (200, {"file": self.state, "kept": True, "error": None}))
        self.store(serve, "1", 3, "before")
        # The folder gone, at once (its removal file by file would race the
        # writer still writing "before"): no temporary file can be made beside the file.
        os.rename(place, place + "-gone")
        self.store(serve, "1", 4, "while failing")  # answered all the same: the outcome does not wait for the disk
        failing = serve.events.wait_event(lambda e: e["type"] == "keptState" and e["state"] == "failing")
        self.assertIsNotNone(failing, "no keptState event said the writes fail")
        self.assertEqual(failing["device"], "")
        self.assertIn(self.state, failing["message"])
        status, shown = serve.request("GET", "/api/state")
        self.assertEqual((status, shown["kept"]), (200, False), shown)
        self.assertIn(self.state, shown["error"])
        self.store(serve, "1", 5, "still failing")
        time.sleep(0.5)  # retried meanwhile, and failing again: said once
        os.mkdir(place, 0o700)
        kept = serve.events.wait_event(lambda e: e["type"] == "keptState" and e["state"] == "kept")
        self.assertIsNotNone(kept, "the writes never recovered once the folder was back")
        self.assertEqual(serve.request("GET", "/api/state"), (200, {"file": self.state, "kept": True, "error": None}))
        errors = serve.errors()
        self.assertEqual(errors.count("the state is not kept"), 1, errors)
        self.assertEqual(errors.count(f"the state is kept in {self.state} again"), 1, errors)
        self.assertEqual([line for line in entries(self.state)[0][1] if line.startswith("preset")],
                         ['preset 3 "before"', 'preset 4 "while failing"', 'preset 5 "still failing"'])


STILL = [0, 0, 0]


def first_stop_after(device, moment, within=WAIT_S):
    """When the device took its first stop read after `moment` (monotonic), or None."""
    deadline = time.monotonic() + within
    while True:
        stops = [seen for args, seen in device.moves() if args == STILL and seen > moment]
        if stops:
            return stops[0]
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.01)


class Leases(unittest.TestCase):
    """A speed move ends when nobody renews it: the host sends the stop itself."""

    def setUp(self):
        self.device = Device()
        self.addCleanup(self.device.end)

    def serve(self, *args):
        serve = Serve("--device", f"tcp:127.0.0.1:{self.device.port}", *args)
        self.addCleanup(serve.end)
        self.assertTrue(serve.wait_open())
        return serve

    def move(self, serve, pan, **fields):
        status, body = serve.command({"kind": "move", "pan": pan, "tilt": 0, "zoom": 0, "wait": True, **fields})
        self.assertEqual(status, 200, body)
        return body

    def test_a_move_stops_when_its_lease_ends_and_newer_moves_renew_it(self):
        serve = self.serve()
        # Renewed every 0.2 s for 1.5 s: no stop meanwhile.
        began = time.monotonic()
        while time.monotonic() - began < 1.5:
            self.move(serve, 40, lease=0.6)
            last = time.monotonic()
            time.sleep(0.2)
        self.assertIsNone(first_stop_after(self.device, began, within=0), "a renewed move was stopped")
        stopped = first_stop_after(self.device, last)
        self.assertIsNotNone(stopped, "the host never stopped the move whose lease ended")
        print(f"stop {stopped - last:.3f} s after the last renewal (lease 0.6 s)", file=sys.stderr)
        self.assertGreater(stopped - last, 0.45)
        self.assertLess(stopped - last, 1.5)
        # The stop is a command of the host's own, told in the log with its id.
        notice = serve.events.wait_event(lambda e: e["type"] == "notice" and "lease" in e["message"])
        self.assertIsNotNone(notice)
        outcome = serve.events.wait_event(lambda e: e["type"] == "outcome" and e.get("command") == notice["command"])
        self.assertEqual((outcome["outcome"], outcome["delivered"]), ("called", True), outcome)
        state = serve.device()
        self.assertEqual((state["speed"], state["lease"]), (None, None))

    def test_the_default_lease_is_serves_and_zero_means_until_stopped(self):
        serve = self.serve("--move-lease", "0.3")
        sent = time.monotonic()
        self.move(serve, 30)
        stopped = first_stop_after(self.device, sent)
        self.assertIsNotNone(stopped, "a move without a lease of its own had --move-lease's")
        self.assertLess(stopped - sent, 1.5)

        sent = time.monotonic()
        self.move(serve, 30, lease=0)
        self.assertEqual(serve.device()["speed"], {"pan": 30, "tilt": 0, "zoom": 0})
        self.assertIsNone(first_stop_after(self.device, sent, within=1.0), "a move until stopped was stopped")
        status, body = serve.request("POST", "/api/devices/1/stop", {"wait": True})
        self.assertEqual((status, body["outcome"], body["sent"][0]["text"]), (200, "called", "m-  0.  0.  0"), body)
        self.assertIsNotNone(first_stop_after(self.device, sent))

        for lease in (-1, 3601, "1", None):
            status, body = serve.command({"kind": "move", "pan": 1, "tilt": 0, "zoom": 0, "lease": lease})
            self.assertEqual(status, 400, (lease, body))

    def test_serve_stops_a_moving_head_before_it_ends(self):
        serve = self.serve()
        sent = time.monotonic()
        self.move(serve, 25, lease=0)
        serve.end()
        self.assertIsNotNone(first_stop_after(self.device, sent, within=2), "serve ended with the head moving")

    def stop_while_down_is_sent_once_back(self, lease, stop_by_hand):
        serve = self.serve()
        self.move(serve, 25, lease=lease)
        port = self.device.port
        self.device.end()
        deadline = time.monotonic() + WAIT_S
        while serve.device()["link"] != "down" and time.monotonic() < deadline:
            time.sleep(0.02)
        if stop_by_hand:
            status, body = serve.request("POST", "/api/devices/1/stop", {"wait": True})
            self.assertEqual((status, body.get("refusal")), (409, "linkDown"), body)
        else:
            time.sleep(lease + 0.3)  # the lease ends while nothing can reach the device
            refused = serve.events.wait_event(lambda e: e["type"] == "outcome" and e.get("refusal") == "linkDown")
            self.assertIsNotNone(refused, "the host's stop was not even tried")
        self.device = Device(port)  # back, and (as a real head may) still moving
        self.addCleanup(self.device.end)
        self.assertTrue(self.device.wait(lambda c: c[:1] == ["init"] and "move" in c, within=15), self.device.commands())
        self.assertEqual(self.device.moves()[0][0], STILL, "the owed stop did not follow the reopening")

    def test_the_hosts_stop_owed_while_the_link_was_down_is_sent_once_it_is_back(self):
        self.stop_while_down_is_sent_once_back(lease=0.5, stop_by_hand=False)

    def test_a_stop_refused_while_the_link_was_down_is_sent_once_it_is_back(self):
        self.stop_while_down_is_sent_once_back(lease=0, stop_by_hand=True)

    def test_stop_and_stop_all_and_a_device_that_moves_to_positions(self):
        positioned = Device(moves="position")
        self.addCleanup(positioned.end)
        serve = self.serve("--device", f"tcp:127.0.0.1:{positioned.port}", "--moves", "position")
        self.assertTrue(serve.wait_open("2"))
        status, body = serve.request("POST", "/api/devices/2/stop", {})
        self.assertEqual((status, body.get("refusal")), (400, "invalid"), body)
        self.move(serve, 10, lease=0)
        status, body = serve.request("POST", "/api/stop", {"wait": True})
        self.assertEqual(status, 200, body)
        first, second = body["devices"]
        self.assertEqual((first["device"], first["outcome"], first["delivered"]), ("1", "called", True), first)
        self.assertEqual(second["device"], "2")
        self.assertIn("positions", second["skipped"])
        self.assertTrue(self.device.wait(lambda c: c.count("move") == 2))
        self.assertEqual(self.device.moves()[-1][0], STILL)
        status, body = serve.request("POST", "/api/stop", {})
        self.assertEqual((status, body["devices"][0]["queued"]), (200, True), body)
        for path, body in (("/api/stop", {"wait": 1}), ("/api/devices/1/stop", {"pan": 0})):
            status, answer = serve.request("POST", path, body)
            self.assertEqual(status, 400, answer)


class TrueAnswers(unittest.TestCase):
    def test_a_reopen_whose_opening_never_arrived_says_so(self):
        device = Device()
        self.addCleanup(device.end)
        serve = Serve("--device", f"tcp:127.0.0.1:{device.port}")
        self.addCleanup(serve.end)
        self.assertTrue(serve.wait_open())
        device.end()
        deadline = time.monotonic() + WAIT_S
        while serve.device()["link"] != "down" and time.monotonic() < deadline:
            time.sleep(0.02)
        status, body = serve.request("POST", "/api/devices/1/reopen", {"wait": True})
        self.assertEqual(status, 200, body)
        self.assertFalse(body["delivered"], body)
        self.assertEqual([(s["text"], s["delivered"]) for s in body["sent"]], [("init1234", False)], body)

    def test_a_command_whose_call_sent_nothing_delivered_nothing(self):
        if not LATE_CALLBACK:
            self.skipTest("no driver whose pddll_movePtz answers only after it returned")
        device = Device()
        self.addCleanup(device.end)
        serve = Serve("--device", f"tcp:127.0.0.1:{device.port}", driver=LATE_CALLBACK)
        self.addCleanup(serve.end)
        self.assertTrue(serve.wait_open())
        status, body = serve.command({"kind": "move", "pan": 1, "tilt": 2, "zoom": 3, "wait": True})
        self.assertEqual((status, body["sent"], body["delivered"]), (200, [], False), body)
        notice = serve.events.wait_event(lambda e: e["type"] == "notice" and "sent nothing" in e["message"])
        self.assertEqual(notice and notice.get("command"), body["id"], notice)

    def test_a_store_outside_the_drivers_range_is_refused_before_any_call(self):
        serve = Serve()
        self.addCleanup(serve.end)
        for preset in (0, 23, -5):
            status, body = serve.command({"kind": "store", "preset": preset, "wait": True})
            self.assertEqual((status, body.get("refusal")), (400, "invalid"), body)
            self.assertIn("outside the driver's range 1 to 22", body["error"])
        self.assertEqual(serve.device()["presets"], [])

    def test_a_callback_the_interface_does_not_allow_in_that_call_is_the_drivers_fault_and_never_kept(self):
        if not PARAMETER_IN_EXECUTE:
            self.skipTest("no driver calling setParameter in pddll_execute given")
        with tempfile.TemporaryDirectory() as folder:
            state = os.path.join(folder, "serve.state")
            serve = Serve("--state", state, driver=PARAMETER_IN_EXECUTE)
            self.addCleanup(serve.end)
            status, body = serve.command({"kind": "goto", "preset": 5, "wait": True})
            self.assertEqual(status, 200, body)
            notice = serve.events.wait_event(lambda e: e["type"] == "notice" and "setParameter during pddll_execute" in e["message"])
            self.assertIsNotNone(notice, "the driver's fault was not told")
            self.assertEqual(notice.get("command"), body["id"])
            self.assertEqual(serve.device()["parameters"], [], "a setParameter outside pddll_handleEvent was kept")
            # Allowed where the interface allows it: a correction in pddll_handleEvent is kept.
            status, body = serve.command({"kind": "event", "name": "address", "value": "9", "wait": True})
            self.assertEqual(serve.device()["parameters"], [{"name": "address", "value": "1"}], body)
            serve.end()
            with open(state) as kept:
                self.assertNotIn('parameter "address" "5"', kept.read())

    def test_the_position_is_known_only_where_the_hosts_own_commands_placed_the_head(self):
        device = Device(moves="position")
        self.addCleanup(device.end)
        serve = Serve("--device", f"tcp:127.0.0.1:{device.port}", "--moves", "position")
        self.addCleanup(serve.end)
        self.assertTrue(serve.wait_open())
        self.assertIsNone(serve.device()["position"], "nothing placed the head yet")
        steps = [({"kind": "move", "pan": 40, "tilt": -10, "zoom": 5}, {"pan": 40, "tilt": -10, "zoom": 5}),
                 ({"kind": "store", "preset": 3, "name": "Gate"}, {"pan": 40, "tilt": -10, "zoom": 5}),
                 ({"kind": "move", "pan": -90, "tilt": 20, "zoom": 0}, {"pan": -90, "tilt": 20, "zoom": 0}),
                 ({"kind": "goto", "preset": 3}, {"pan": 40, "tilt": -10, "zoom": 5}),  # where it was stored
                 ({"kind": "aux", "index": 4}, None),  # an aux function may move it anywhere
                 ({"kind": "goto", "preset": 4}, None)]  # a preset this host never stored
        for command, position in steps:
            status, body = serve.command({**command, "wait": True})
            self.assertEqual(status, 200, body)
            self.assertEqual(serve.device()["position"], position, command)
        self.assertEqual(serve.device()["presets"], [{"number": 3, "name": "Gate", "position": {"pan": 40, "tilt": -10, "zoom": 5}}])


def driver_processes(serve, expected):
    """serve's live driver processes, waited for until there are `expected` (the
    one that read the driver's descriptors ends soon after the start)."""
    deadline = time.monotonic() + WAIT_S
    while True:
        children = subprocess.run(["pgrep", "-P", str(serve.process.pid)], capture_output=True, text=True).stdout.split()
        alive = [pid for pid in children if os.path.exists(f"/proc/{pid}") and
                 not open(f"/proc/{pid}/stat").read().split(") ")[1].startswith("Z")]
        if len(alive) == expected or time.monotonic() > deadline:
            return alive
        time.sleep(0.05)


class SharedDriverProcesses(unittest.TestCase):
    def setUp(self):
        self.devices = [Device() for _ in range(3)]
        self.addCleanup(lambda: [device.end() for device in self.devices])

    def serve(self, driver=DRIVER):
        arguments = ["--devices-per-driver-process", "2"]
        for device in self.devices:
            arguments += ["--device", f"tcp:127.0.0.1:{device.port}"]
        serve = Serve(*arguments, driver=driver)
        self.addCleanup(serve.end)
        for id in ("1", "2", "3"):
            self.assertTrue(serve.wait_open(id), serve.device(id))
        return serve

    def test_each_device_of_a_shared_process_gets_its_own_bytes(self):
        serve = self.serve()
        for device in self.devices:
            self.assertTrue(device.wait(lambda c: "init" in c), "each instance opened for its own device")
        self.assertEqual(len(driver_processes(serve, 2)), 2, "three devices, two to a process")
        for id, number in (("1", 5), ("2", 6), ("3", 7)):
            status, body = serve.command({"kind": "goto", "preset": number, "wait": True}, device=id)
            self.assertEqual(status, 200, body)
            self.assertTrue(body["delivered"], body)
        for device, number in zip(self.devices, (5, 6, 7)):
            self.assertTrue(device.wait(lambda c: "goto" in c))
            gotos = [line for line in device.lines if line.get("command") == "goto"]
            self.assertEqual([line.get("args") for line in gotos], [[number]], "a callback reached another device")

    def test_a_crash_fails_the_devices_of_its_process_and_no_other(self):
        if not CRASHING:
            self.skipTest("no crashing driver given")
        serve = self.serve(CRASHING)
        status, body = serve.command({"kind": "goto", "preset": 1, "wait": True}, device="1")
        self.assertEqual((status, body["outcome"]), (502, "driverFailed"), body)  # called, and the driver died in it
        partner = serve.device("2")
        self.assertEqual(partner["driver"], "failed", "the device sharing the crashed process still shows open")
        self.assertIn("shares with other devices", partner["fault"])
        status, body = serve.command({"kind": "move", "pan": 1, "tilt": 1, "zoom": 1, "wait": True}, device="2")
        self.assertEqual((status, body["refusal"]), (409, "notOpen"), body)
        self.assertEqual(serve.device("3")["driver"], "open", "a device of another process failed")
        status, body = serve.command({"kind": "move", "pan": 1, "tilt": 1, "zoom": 1, "wait": True}, device="3")
        self.assertEqual(status, 200, body)
        # Reopened, the two share a fresh process and take commands again.
        for id in ("2", "1"):
            status, body = serve.request("POST", f"/api/devices/{id}/reopen", {"wait": True})
            self.assertEqual(status, 200, body)
            status, body = serve.command({"kind": "move", "pan": 2, "tilt": 2, "zoom": 2, "wait": True}, device=id)
            self.assertEqual(status, 200, body)
        self.assertEqual(len(driver_processes(serve, 2)), 2)


class Ending(unittest.TestCase):
    def test_sigterm_ends_serve_at_once_during_a_hung_call_and_leaves_no_driver_process(self):
        if not HANGING:
            self.skipTest("no hanging driver given")
        device = Device()
        serve = subprocess.Popen([PTZHOST, "serve", HANGING, "--listen", "127.0.0.1:0", "--timeout", "60",
                                  "--device", f"tcp:127.0.0.1:{device.port}"],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            line = serve.stdout.readline()
            found = re.search(r"http://(127\.0\.0\.1:\d+)/\?token=([0-9a-f]+)", line)
            self.assertIsNotNone(found, line)
            host, token = found.groups()
            events = EventLog(host, token)
            self.assertIsNotNone(events.wait_event(lambda e: e["type"] == "call" and e["call"].startswith("pddll_init")))
            connection = http.client.HTTPConnection(host, timeout=WAIT_S)
            connection.request("POST", "/api/devices/1/command", body=json.dumps({"kind": "move", "pan": 1, "tilt": 2, "zoom": 3}),
                               headers={"Host": host, "Authorization": f"Bearer {token}", "Content-Type": "application/json"})
            self.assertEqual(connection.getresponse().status, 202)
            time.sleep(0.5)  # the driver is in its call, and stays there
            self.assertIsNone(events.wait_event(lambda e: e["type"] == "outcome", within=0.1))
            children = subprocess.run(["pgrep", "-P", str(serve.pid)], capture_output=True, text=True).stdout.split()
            self.assertTrue(children, "no driver process to end")
            started = time.monotonic()
            serve.send_signal(signal.SIGTERM)
            serve.wait(timeout=WAIT_S)
            took = time.monotonic() - started
            print(f"SIGTERM to exit during a hung call: {took * 1000:.0f} ms (the call may take 60 s)", file=sys.stderr)
            self.assertLess(took, 2.0, "serve waited for the hung call")
            deadline = time.monotonic() + 1
            left = children
            while left and time.monotonic() < deadline:
                left = [pid for pid in children if os.path.exists(f"/proc/{pid}") and
                        not open(f"/proc/{pid}/stat").read().split(") ")[1].startswith("Z")]
                time.sleep(0.05)
            self.assertEqual(left, [], "a driver process outlived serve")
        finally:
            if serve.poll() is None:
                serve.kill()
                serve.wait()
            device.end()


if __name__ == "__main__":
    unittest.main()

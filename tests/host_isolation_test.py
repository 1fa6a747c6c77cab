"""ptzhost as a user's machine runs it: what its driver processes hold (their
open descriptors, read from /proc), how much memory `run` takes against a
device that floods it, how `run` reports a few bad inputs, and how `serve`
copes with the usual descriptor limit. Every socket is on 127.0.0.1.

    python3 host_isolation_test.py PTZHOST DRIVER PTZDEVICE
"""
import http.client
import json
import os
import re
import resource
import select
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

PTZHOST = DRIVER = PTZDEVICE = None
WAIT_S = 10


def children_of(pid):
    """The processes `pid` started, from each of its threads' lists."""
    found = set()
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except (FileNotFoundError, ProcessLookupError):
        return found
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/children") as listed:
                found.update(int(word) for word in listed.read().split())
        except (FileNotFoundError, ProcessLookupError):
            continue
    return found


def driver_processes(pid):
    """The ptzhost-driver processes among `pid`'s children."""
    found = []
    for child in children_of(pid):
        try:
            with open(f"/proc/{child}/cmdline", "rb") as line:
                program = line.read().split(b"\0")[0]
        except (FileNotFoundError, ProcessLookupError):
            continue
        if program.endswith(b"ptzhost-driver"):
            found.append(child)
    return sorted(found)


def open_descriptors(pid):
    """{descriptor: what it is} of a running process."""
    described = {}
    for name in os.listdir(f"/proc/{pid}/fd"):
        try:
            described[int(name)] = os.readlink(f"/proc/{pid}/fd/{name}")
        except (FileNotFoundError, ProcessLookupError):
            continue
    return described


def inherited_on_exec(pid):
    """{descriptor: what it is} of `pid`'s descriptors above 2 that are not
    close-on-exec: what a program it started could inherit."""
    found = {}
    for descriptor, what in open_descriptors(pid).items():
        if descriptor <= 2:
            continue
        try:
            with open(f"/proc/{pid}/fdinfo/{descriptor}") as info:
                flags = int(re.search(r"flags:\s+([0-7]+)", info.read()).group(1), 8)
        except (FileNotFoundError, ProcessLookupError):
            continue
        if not flags & os.O_CLOEXEC:
            found[descriptor] = what
    return found


def end_process(process):
    """Ends `process` (terminated, killed if it lingers) and reaps it."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=WAIT_S)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def wait_for(condition, within=WAIT_S):
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        found = condition()
        if found:
            return found
        time.sleep(0.02)
    return None


class Device:
    """One ptzdevice on a loopback port of its own choosing."""

    def __init__(self, *arguments):
        self.process = subprocess.Popen([PTZDEVICE, "--listen", "127.0.0.1:0", *arguments],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        ready, _, _ = select.select([self.process.stdout], [], [], WAIT_S)
        line = self.process.stdout.readline() if ready else ""
        found = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
        if not found:
            self.end()
            raise RuntimeError(f"ptzdevice did not say where it listens: {line!r}")
        self.uri = f"tcp:127.0.0.1:{found.group(1)}"

    def end(self):
        end_process(self.process)
        self.process.stdout.close()


class Devices:
    def __init__(self, count):
        self.count = count
        self.devices = []

    def __enter__(self):
        try:
            for _ in range(self.count):
                self.devices.append(Device())
        except BaseException:
            self.__exit__()
            raise
        return [device.uri for device in self.devices]

    def __exit__(self, *_):
        for device in self.devices:
            device.end()


class Serve:
    """`ptzhost serve` on the devices; its terminal output collected as it comes."""

    def __init__(self, uris, limit=None):
        arguments = [PTZHOST, "serve", DRIVER, "--listen", "127.0.0.1:0"]
        for uri in uris:
            arguments += ["--device", uri]

        def lower_limit():
            if limit is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, limit)

        self.process = subprocess.Popen(arguments, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                        preexec_fn=lower_limit)
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        found = wait_for(lambda: next((re.search(r"http://(127\.0\.0\.1:\d+)/\?token=([0-9a-f]+)", line)
                                       for line in self.lines if "token=" in line), None), within=30)
        if not found:
            self.end()
            raise RuntimeError("ptzhost serve did not print its address:\n" + self.text())
        self.host, self.token = found.group(1), found.group(2)

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line)

    def text(self):
        return "".join(self.lines)

    def request(self, method, path, body=None):
        connection = http.client.HTTPConnection(self.host, timeout=WAIT_S)
        headers = {"Host": self.host, "Authorization": f"Bearer {self.token}"}
        if body is not None:
            headers["Content-Type"] = "application/json"
        connection.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
        response = connection.getresponse()
        data = response.read()
        connection.close()
        return response.status, data

    def devices(self):
        status, data = self.request("GET", "/api/devices")
        assert status == 200, status
        return json.loads(data)

    def end(self):
        end_process(self.process)
        self.reader.join(timeout=WAIT_S)
        self.process.stdout.close()


def device_states(serve):
    listed = serve.devices()
    entries = listed["devices"] if isinstance(listed, dict) else listed
    return {str(entry["id"]): entry for entry in entries}


class DriverProcessHoldsNothingOfTheHost(unittest.TestCase):
    def assert_only_its_own_three(self, pid):
        # ptzhost-driver keeps the protocol off its standard input and output
        # (a driver's printf must not reach it): it moves its two channel
        # pipes up and points 0 and 1 at /dev/null and its error pipe. What it
        # holds is its three pipes and /dev/null, nothing else.
        held = open_descriptors(pid)
        pipes = {what for what in held.values() if what.startswith("pipe:")}
        others = {descriptor: what for descriptor, what in held.items()
                  if not what.startswith("pipe:") and what != "/dev/null"}
        self.assertEqual(others, {}, f"driver process {pid} holds {held}")
        self.assertEqual(len(pipes), 3, f"driver process {pid} holds {held}")

    def test_under_serve_with_several_devices_and_open_connections(self):
        with Devices(3) as uris:
            serve = Serve(uris)
            held = []
            try:
                self.assertTrue(wait_for(lambda: len(driver_processes(serve.process.pid)) == 3),
                                f"three driver processes: {driver_processes(serve.process.pid)}")
                # Connections a browser holds: one idle, one that asked for
                # the device list and stays open, one event stream.
                host, port = serve.host.split(":")
                idle = socket.create_connection((host, int(port)), timeout=WAIT_S)
                kept = http.client.HTTPConnection(serve.host, timeout=WAIT_S)
                kept.request("GET", "/api/devices", headers={"Authorization": f"Bearer {serve.token}"})
                kept.getresponse().read()
                stream = socket.create_connection((host, int(port)), timeout=WAIT_S)
                stream.sendall(f"GET /api/events HTTP/1.1\r\nHost: {serve.host}\r\n"
                               f"Authorization: Bearer {serve.token}\r\n\r\n".encode())
                held = [idle, kept, stream]
                before = set(driver_processes(serve.process.pid))
                # A driver process started while all of them are open.
                status, _ = serve.request("POST", "/api/devices/2/reopen", {})
                self.assertEqual(status, 202)
                started = wait_for(lambda: set(driver_processes(serve.process.pid)) - before)
                self.assertTrue(started, "the reopened device has a new driver process")
                self.assertTrue(wait_for(lambda: device_states(serve)["2"].get("driver") == "open"),
                                str(device_states(serve)))
                for pid in driver_processes(serve.process.pid):
                    with self.subTest(driver_process=pid):
                        self.assert_only_its_own_three(pid)
                # Whatever starts a program next: serve's own descriptors,
                # sockets and pipes alike, are each close-on-exec.
                self.assertEqual(inherited_on_exec(serve.process.pid), {})
            finally:
                for connection in held:
                    connection.close()
                serve.end()

    def test_under_run_with_a_device(self):
        with Devices(1) as uris:
            # Each step waits for replies: long enough to look at the process.
            run = subprocess.Popen([PTZHOST, "run", DRIVER, "--device", uris[0], "--reply-wait", "1.5",
                                    "goto 1", "goto 2"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            try:
                found = wait_for(lambda: driver_processes(run.pid))
                self.assertTrue(found, "run started a driver process")
                self.assert_only_its_own_three(found[0])
            finally:
                output, _ = run.communicate(timeout=30)
            self.assertEqual(run.returncode, 0, output)


class FloodingPeer:
    """A device on 127.0.0.1 that sends bytes as fast as it can, for at most
    `seconds`, to the one client it accepts."""

    def __init__(self, seconds):
        self.seconds = seconds
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.uri = f"tcp:127.0.0.1:{self.listener.getsockname()[1]}"
        self.sent = 0
        self.thread = threading.Thread(target=self._flood, daemon=True)
        self.thread.start()

    def _flood(self):
        self.listener.settimeout(WAIT_S)
        try:
            client, _ = self.listener.accept()
        except OSError:
            return
        chunk = bytes(range(32, 127)) * 700  # about 64 KiB
        client.settimeout(1)
        deadline = time.monotonic() + self.seconds
        with client:
            while time.monotonic() < deadline:
                try:
                    self.sent += client.send(chunk)
                except (socket.timeout, BlockingIOError):
                    continue
                except OSError:
                    break

    def end(self):
        self.thread.join(timeout=self.seconds + WAIT_S)
        self.listener.close()


class OutputCounter(threading.Thread):
    """Reads a pipe to its end, keeping its size and its first lines."""

    def __init__(self, pipe):
        super().__init__(daemon=True)
        self.pipe, self.size, self.head = pipe, 0, b""
        self.start()

    def run(self):
        while True:
            data = self.pipe.read(65536)
            if not data:
                return
            self.size += len(data)
            if len(self.head) < 200000:
                self.head += data[:200000 - len(self.head)]


class BoundedRun(unittest.TestCase):
    def run_and_measure(self, arguments):
        """Exit status, peak resident memory in bytes and the output."""
        process = subprocess.Popen(arguments, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        counter = OutputCounter(process.stdout)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            pid, status, usage = os.wait4(process.pid, os.WNOHANG)
            if pid == process.pid:
                break
            time.sleep(0.05)
        else:
            process.kill()
            pid, status, usage = os.wait4(process.pid, 0)
            self.fail("run did not end within 60 s")
        process.returncode = os.waitstatus_to_exitcode(status)
        counter.join(timeout=WAIT_S)
        return process.returncode, usage.ru_maxrss * 1024, counter

    def test_a_flooding_device_leaves_memory_and_output_bounded(self):
        peer = FloodingPeer(seconds=3)
        try:
            status, peak, output = self.run_and_measure(
                [PTZHOST, "run", DRIVER, "--device", peer.uri, "--reply-wait", "1.5", "goto 1", "goto 2"])
        finally:
            peer.end()
        text = output.head.decode(errors="replace")
        self.assertGreater(peer.sent, 64 << 20, "the peer flooded more than the memory bound")
        if not os.environ.get("PTZHOST_SANITIZED"):  # a sanitizer's quarantine holds freed memory
            self.assertLess(peak, 64 << 20, f"peak resident memory {peak} bytes; the peer sent {peer.sent}")
        self.assertLess(output.size, 256 << 10, f"{output.size} bytes of output; the peer sent {peer.sent}")
        shown = [int(n) for n in re.findall(r"… (\d+) more bytes", text)]
        self.assertTrue(shown, text[:2000])
        self.assertGreater(sum(shown), peer.sent // 2, f"what was counted: {shown}; sent {peer.sent}")
        self.assertIn(status, (0, 4), text[-2000:])

    def test_bytes_before_the_first_command_are_not_given_a_negative_time(self):
        # A device that greets each client at once: its greeting is there
        # before the driver process has started, long before the opening's
        # command.
        listener = socket.create_server(("127.0.0.1", 0))
        listener.settimeout(WAIT_S)

        def greet():
            try:
                client, _ = listener.accept()
            except OSError:
                return
            with client:
                client.sendall(b"READY\r\n")
                client.settimeout(WAIT_S)
                try:
                    while client.recv(4096):
                        pass
                except OSError:
                    pass

        greeter = threading.Thread(target=greet, daemon=True)
        greeter.start()
        # The driver process starts 0.3 s late, so that the greeting surely
        # comes first.
        with tempfile.TemporaryDirectory() as folder:
            late = os.path.join(folder, "late-driver-process")
            with open(late, "w") as script:
                script.write(f'#!/bin/sh\nsleep 0.3\nexec "{os.path.join(os.path.dirname(PTZHOST), "ptzhost-driver")}" "$@"\n')
            os.chmod(late, 0o755)
            try:
                result = subprocess.run([PTZHOST, "run", DRIVER, "--device", f"tcp:127.0.0.1:{listener.getsockname()[1]}",
                                         "--driver-process", late, "--reply-wait", "0.2", "goto 1"],
                                        capture_output=True, text=True, timeout=60)
            finally:
                greeter.join(timeout=WAIT_S)
                listener.close()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        times = re.findall(r"device sent \d+ bytes, (.*)", result.stdout)
        self.assertTrue(times, result.stdout)
        self.assertIn("READY", result.stdout)
        for said in times:
            self.assertNotRegex(said, r"-\d", result.stdout)
            self.assertRegex(said, r"^(\d+(\.\d+)? ms after the command|before the command.*)$")


class BadDevices(unittest.TestCase):
    def test_a_serial_port_that_is_no_device_is_exit_3(self):
        with tempfile.TemporaryDirectory() as folder:
            plain = os.path.join(folder, "plain")
            with open(plain, "w") as file:
                file.write("x")
            cases = [  # the port, what the message says
                (folder, "not a serial port"),
                (plain, "not a serial port"),
                (os.path.join(folder, "absent"), "no such port"),
                (os.path.join(plain, "below-a-file"), "no such port"),
            ]
            for port, said in cases:
                with self.subTest(port=port):
                    result = subprocess.run([PTZHOST, "run", DRIVER, "--device", f"serial:{port}", "goto 1"],
                                            capture_output=True, text=True, timeout=30)
                    self.assertEqual(result.returncode, 3, result.stdout + result.stderr)
                    self.assertIn(said, result.stderr)
                    self.assertNotIn("pddll_init", result.stdout, "nothing runs without the device")


class ServeUnderTheUsualLimit(unittest.TestCase):
    def test_a_low_soft_limit_is_raised(self):
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        if hard != resource.RLIM_INFINITY and hard < 1024:
            self.skipTest(f"the hard descriptor limit here is {hard}")
        with Devices(40) as uris:
            serve = Serve(uris, limit=(64, hard))
            try:
                states = wait_for(lambda: (lambda found: found if all(
                    entry.get("driver") == "open" for entry in found.values()) else None)(device_states(serve)),
                                  within=60)
                self.assertTrue(states, json.dumps(device_states(serve))[:2000] + serve.text()[:2000])
                self.assertEqual(len(states), 40)
                with open(f"/proc/{serve.process.pid}/limits") as limits:
                    soft = re.search(r"Max open files\s+(\d+|unlimited)", limits.read()).group(1)
                self.assertNotEqual(soft, "64")
            finally:
                serve.end()

    def test_a_low_hard_limit_is_said_with_each_device_not_opened(self):
        with Devices(40) as uris:
            serve = Serve(uris, limit=(100, 100))
            try:
                failed = wait_for(lambda: (lambda found: found if all(
                    entry.get("driver") in ("open", "failed") for entry in found.values()) and any(
                    entry.get("driver") == "failed" for entry in found.values()) else None)(device_states(serve)),
                                  within=60)
                self.assertTrue(failed, json.dumps(device_states(serve))[:2000])
                not_opened = sorted(int(id) for id, entry in failed.items() if entry.get("driver") == "failed")
                said = wait_for(lambda: all(re.search(rf"device {id}\b.*(could not|cannot)", serve.text())
                                            for id in not_opened) and serve.text(), within=WAIT_S)
                text = serve.text()
                self.assertTrue(said, text)
                self.assertRegex(text, r"can hold about \d+ devices")
                self.assertRegex(text, r"100 descriptors")
            finally:
                serve.end()


if __name__ == "__main__":
    PTZHOST, DRIVER, PTZDEVICE = sys.argv[1:4]
    del sys.argv[1:4]
    unittest.main()

"""A console session for tests: the simulated device, then `ptzhost serve`
on our driver with that device, both on loopback, both ended afterwards.

    with ConsoleSession(ptzhost, driver, ptzdevice, device_args) as session:
        session.url, session.base, session.token, session.device_lines()

and what tests of `ptzhost serve` with a harness of their own share: a
ptzdevice listener on loopback (start_device, and ReportingDevice with its
reports read as they come) and a console's event stream read into a list
(EventLog).
"""
import http.client
import json
import os
import re
import select
import subprocess
import tempfile
import threading
import time

WAIT_S = 10


def end_process(process, wait_s=WAIT_S):
    """Ends a program a test started: SIGTERM, and SIGKILL when it has not ended within wait_s."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=wait_s)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def start_device(ptzdevice, port=0, args=()):
    """ptzdevice --json on 127.0.0.1:PORT (0: any), its stdout a pipe: (process, port)."""
    device = subprocess.Popen([ptzdevice, "--listen", f"127.0.0.1:{port}", "--json", *args],
                              stdout=subprocess.PIPE, text=True)
    found = re.search(r"listening on 127\.0\.0\.1:(\d+)", device.stdout.readline())
    if not found:
        device.kill()
        raise RuntimeError(f"ptzdevice did not listen on port {port}")
    return device, int(found.group(1))


class ReportingDevice:
    """ptzdevice --json on 127.0.0.1:PORT (0: any), its report lines read as they
    come, each with the monotonic time it was read ("seen")."""

    def __init__(self, ptzdevice, port=0, args=()):
        self.process, self.port = start_device(ptzdevice, port, args)
        self.lines, self.lock = [], threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            if line.startswith("{"):
                report = json.loads(line)
                report["seen"] = time.monotonic()
                with self.lock:
                    self.lines.append(report)

    def commands(self):
        with self.lock:
            return [line["command"] for line in self.lines if "command" in line]

    def moves(self):
        """Each move the device took, with when it was read: [(args, seen)]."""
        with self.lock:
            return [(line["args"], line["seen"]) for line in self.lines if line.get("command") == "move"]

    def wait(self, condition, within=WAIT_S):
        """Whether `condition(commands())` came true within the wait."""
        deadline = time.monotonic() + within
        while time.monotonic() < deadline:
            if condition(self.commands()):
                return True
            time.sleep(0.02)
        return False

    def end(self):
        end_process(self.process)


class EventLog:
    """A console's event stream (/api/events), read into `events` as it comes."""

    def __init__(self, host, token):
        self.host, self.token = host, token
        self.events, self.lock = [], threading.Lock()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        connection = http.client.HTTPConnection(self.host)
        connection.request("GET", f"/api/events?token={self.token}", headers={"Host": self.host})
        for line in connection.getresponse():
            if line.startswith(b"data: "):
                with self.lock:
                    self.events.append(json.loads(line[6:]))

    def wait_event(self, match, within=WAIT_S):
        """The latest event `match` takes, once there is one; None after `within` seconds."""
        deadline = time.monotonic() + within
        while time.monotonic() < deadline:
            with self.lock:
                found = [e for e in self.events if match(e)]
            if found:
                return found[-1]
            time.sleep(0.02)
        return None


class ConsoleSession:
    def __init__(self, ptzhost, driver, ptzdevice, device_args=(), serve_args=()):
        self.ptzhost, self.driver, self.ptzdevice = ptzhost, driver, ptzdevice
        self.device_args, self.serve_args = list(device_args), list(serve_args)
        self.device = self.console = None
        self.log = tempfile.NamedTemporaryFile(prefix="ptzdevice-", suffix=".jsonl", delete=False)

    def __enter__(self):
        self.device = subprocess.Popen([self.ptzdevice, "--listen", "127.0.0.1:0", "--json", *self.device_args],
                                       stdout=self.log, stderr=subprocess.DEVNULL)
        port = None
        deadline = time.monotonic() + WAIT_S
        while port is None and time.monotonic() < deadline:
            with open(self.log.name) as lines:
                found = re.search(r"listening on 127\.0\.0\.1:(\d+)", lines.read())
            port = found.group(1) if found else time.sleep(0.02)
        if port is None:
            raise RuntimeError("ptzdevice did not say where it listens")
        self.console = subprocess.Popen([self.ptzhost, "serve", self.driver, "--listen", "127.0.0.1:0",
                                         "--device", f"tcp:127.0.0.1:{port}", *self.serve_args],
                                        stdout=subprocess.PIPE, text=True)
        deadline = time.monotonic() + WAIT_S
        self.url = None
        while self.url is None and time.monotonic() < deadline:
            ready, _, _ = select.select([self.console.stdout], [], [], 0.2)
            if ready:
                found = re.search(r"http://127\.0\.0\.1:\d+/\?token=[0-9a-f]+", self.console.stdout.readline())
                self.url = found.group(0) if found else None
        if self.url is None:
            self.__exit__(None, None, None)
            raise RuntimeError("ptzhost serve did not print its address")
        self.base = self.url.split("/?")[0]
        self.token = self.url.split("token=")[1]
        return self

    def __exit__(self, *_):
        for process in (self.console, self.device):
            if process:
                end_process(process)
        os.unlink(self.log.name)

    def device_lines(self):
        """The device's JSON lines so far, parsed."""
        with open(self.log.name) as lines:
            return [json.loads(line) for line in lines if line.startswith("{")]

    def device_commands(self):
        return [line for line in self.device_lines() if "command" in line]

    def wait_device(self, condition, within=WAIT_S):
        deadline = time.monotonic() + within
        while time.monotonic() < deadline:
            commands = self.device_commands()
            if condition(commands):
                return commands
            time.sleep(0.02)
        return None

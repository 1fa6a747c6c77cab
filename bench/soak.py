#!/usr/bin/python3
"""A long-running soak of `ptzhost serve`, run by hand (not a ctest test).

Everything on 127.0.0.1. It starts 50 devices: 46 simulated ones (ptzdevice)
plus a FLAPPING one (a listener here that accepts and soon closes) and a
FLOODING one (a listener here that writes to serve as fast as it can) under one
`ptzhost serve` over our driver with its ONVIF endpoint, and 2 more simulated
ones under a second `ptzhost serve` over a HOSTILE driver (broken_crashes:
every goto/store/aux crashes its driver process), which takes load of its own.
It drives a steady mix of console commands and signed ONVIF requests, reads the
event stream, and every --interval seconds samples the first serve's memory,
descriptors, threads and driver processes and the latency of its answers.
At the end: a table and a verdict (exit 0 when it holds, 1 otherwise):
  - memory (RSS, PSS) and descriptors flat: the last window within 5% of the
    first window after the warm-up (descriptors: within 5% or 2 of it);
  - the well-behaved devices' p99 unchanged: the median p99 of the last 6
    windows within 1.5x + 20 ms of the first 6 after the warm-up, for the
    console's answers and for ONVIF's, and each device's p99 over the last
    tenth of the run within 2x + 50 ms of its p99 over the first tenth after
    the warm-up.
Every loop is bounded by the run's end; the run stops itself after --seconds.

  bench/soak.py [--seconds 3600] [--ptzhost P] [--driver D] [--ptzdevice P] [--hostile-driver H]
"""
import argparse
import base64
import collections
import datetime
import hashlib
import http.client
import json
import os
import random
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.path.join(HERE, "..", "build", "native", "bin")
USER, PASSWORD = "soak", "soak password"
WELL_BEHAVED = 46       # simulated devices under the first serve
HOSTILE_DEVICES = 2     # simulated devices under the hostile serve
START_WAIT_S = 20
REQUEST_TIMEOUT_S = 15


def percentile(values, fraction):
    if not values:
        return None
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def ms(value):
    return "-" if value is None else f"{value * 1000:.1f}"


class Stats:
    """Latencies and errors, by window; every thread adds through one lock."""

    def __init__(self):
        self.lock = threading.Lock()
        self.console = collections.defaultdict(list)  # device id -> [latency s] in this window
        self.onvif = []
        self.errors = collections.Counter()
        self.counts = collections.Counter()

    def add(self, kind, device, latency):
        with self.lock:
            self.counts[kind] += 1
            if kind == "console":
                self.console[device].append(latency)
            elif kind == "onvif":
                self.onvif.append(latency)

    def error(self, kind):
        with self.lock:
            self.errors[kind] += 1

    def take(self):
        with self.lock:
            taken = (self.console, self.onvif, self.errors, self.counts)
            self.console, self.onvif = collections.defaultdict(list), []
            self.errors, self.counts = collections.Counter(), collections.Counter()
        return taken


# --- devices ---------------------------------------------------------------

def start_ptzdevice(ptzdevice, processes):
    device = subprocess.Popen([ptzdevice, "--listen", "127.0.0.1:0", "--json"],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    processes.append(device)
    ready, _, _ = select.select([device.stdout], [], [], START_WAIT_S)
    found = re.search(r"listening on 127\.0\.0\.1:(\d+)", device.stdout.readline()) if ready else None
    if not found:
        raise RuntimeError("ptzdevice did not say where it listens")
    # Its report lines are read and dropped, so that it never blocks on a full pipe.
    threading.Thread(target=lambda: [None for _ in device.stdout], daemon=True).start()
    return int(found.group(1))


def listener():
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    server.settimeout(0.5)
    return server, server.getsockname()[1]


def accepted(server, stop):
    """Each connection the listener takes until `stop` is set or the listener is closed."""
    while not stop.is_set():
        try:
            peer, _ = server.accept()
        except socket.timeout:
            continue
        except OSError:
            return
        yield peer


def flapping(server, stop, counter):
    """Accepts, keeps the connection up for 0.5-3 s (reading what comes), closes it."""
    for peer in accepted(server, stop):
        counter["flaps"] += 1
        up_until = time.monotonic() + random.uniform(0.5, 3.0)
        peer.settimeout(0.2)
        while time.monotonic() < up_until and not stop.is_set():
            try:
                if not peer.recv(4096):
                    break
            except socket.timeout:
                pass
            except OSError:
                break
        peer.close()


def flooding(server, stop, counter):
    """Accepts and writes bytes as fast as serve takes them, until serve closes."""
    chunk = bytes(random.getrandbits(8) for _ in range(65536))
    for peer in accepted(server, stop):
        counter["flood connections"] += 1
        peer.settimeout(0.5)
        while not stop.is_set():
            try:
                counter["flood bytes"] += peer.send(chunk)
            except socket.timeout:
                pass
            except OSError:
                break
        peer.close()


# --- serve -----------------------------------------------------------------

def start_serve(ptzhost, driver, ports, credentials, processes, onvif):
    args = [ptzhost, "serve", driver, "--listen", "127.0.0.1:0"]
    if onvif:
        args += ["--onvif", "127.0.0.1:0", "--onvif-user-file", credentials]
    for port in ports:
        args += ["--device", f"tcp:127.0.0.1:{port}", "--moves", "speed"]
    serve = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    processes.append(serve)
    printed = []
    threading.Thread(target=lambda: printed.extend(serve.stdout), daemon=True).start()
    threading.Thread(target=lambda: [None for _ in serve.stderr], daemon=True).start()
    console = onvif_port = None
    deadline = time.monotonic() + START_WAIT_S
    while time.monotonic() < deadline and serve.poll() is None and (console is None or (onvif and onvif_port is None)):
        time.sleep(0.05)
        for line in list(printed):
            found = re.search(r"http://(127\.0\.0\.1:\d+)/\?token=([0-9a-f]+)", line)
            console = found.groups() if found else console
            found = re.search(r"ONVIF device service at http://127\.0\.0\.1:(\d+)/onvif/device_service", line)
            onvif_port = int(found.group(1)) if found else onvif_port
    if console is None or (onvif and onvif_port is None):
        raise RuntimeError(f"ptzhost serve did not print its addresses: {printed!r}")
    return serve, console, onvif_port


def proc_figures(pid):
    """RSS and PSS in KiB, open descriptors, threads, child processes of PID."""
    figures = {}
    with open(f"/proc/{pid}/smaps_rollup") as rollup:
        for line in rollup:
            name, _, rest = line.partition(":")
            if name in ("Rss", "Pss"):
                figures[name.lower()] = int(rest.split()[0])
    figures["fds"] = len(os.listdir(f"/proc/{pid}/fd"))
    with open(f"/proc/{pid}/status") as status:
        figures["threads"] = int(re.search(r"^Threads:\s+(\d+)", status.read(), re.M).group(1))
    children = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/children") as listed:
                children += len(listed.read().split())
        except OSError:
            pass
    figures["children"] = children
    return figures


# --- load ------------------------------------------------------------------

def console_body(device_kind):
    choice = random.random()
    wait = random.random() < 0.3
    if choice < 0.3:
        body = {"kind": "goto", "preset": random.randint(1, 20)}
    elif choice < 0.4:
        body = {"kind": "store", "preset": random.randint(1, 20), "name": f"p{random.randint(0, 99)}"}
    elif choice < 0.5:
        body = {"kind": "aux", "index": random.choice([1, 4, 7])}
    elif choice < 0.9:
        body = {"kind": "move", "pan": random.randint(-50, 50), "tilt": random.randint(-50, 50), "zoom": 0}
    else:
        body = {"kind": "event", "name": "Acceleration", "value": str(random.randint(0, 9))}
    body["wait"] = wait
    return body


def paced(rate, workers, stop, deadline, step):
    """Runs `step` about rate/workers times a second on this worker, until the end."""
    period = workers / rate
    due = time.monotonic() + random.uniform(0, period)
    while not stop.is_set() and time.monotonic() < deadline:
        now = time.monotonic()
        if due > now:
            stop.wait(due - now)
            continue
        step()
        due = max(due + period, time.monotonic() - period)  # no burst to catch up after a stall


def console_worker(host, token, devices, stats, rate, workers, stop, deadline, record):
    """Console commands on keep-alive connections, each answer's latency recorded."""
    state = {"connection": None}

    def step():
        device = random.choice(devices)
        body = json.dumps(console_body(device)).encode()
        if state["connection"] is None:
            state["connection"] = http.client.HTTPConnection(host, timeout=REQUEST_TIMEOUT_S)
        started = time.monotonic()
        try:
            state["connection"].request("POST", f"/api/devices/{device}/command", body=body,
                                        headers={"Host": host, "Authorization": f"Bearer {token}",
                                                 "Content-Type": "application/json"})
            response = state["connection"].getresponse()
            reply = response.read()
            latency = time.monotonic() - started
        except Exception as error:  # noqa: BLE001 - every failure is counted by its kind
            stats.error(f"console {type(error).__name__}")
            state["connection"].close()
            state["connection"] = None
            return
        if response.status in (200, 202):
            if record:
                stats.add("console", device, latency)
        else:
            try:
                detail = json.loads(reply).get("outcome") or json.loads(reply).get("refusal") or ""
            except ValueError:
                detail = ""
            stats.error(f"console {response.status} {detail}".rstrip())
            if record:
                stats.add("console answered", device, latency)
        if response.getheader("Connection", "").lower() == "close":
            state["connection"].close()
            state["connection"] = None

    paced(rate, workers, stop, deadline, step)
    if state["connection"] is not None:
        state["connection"].close()


def security():
    nonce = os.urandom(16)
    created = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
    digest = base64.b64encode(hashlib.sha1(nonce + created.encode() + PASSWORD.encode()).digest()).decode()
    return ('<s:Header><wsse:Security xmlns:wsse="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd" '
            'xmlns:wsu="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd">'
            f'<wsse:UsernameToken><wsse:Username>{USER}</wsse:Username>'
            '<wsse:Password Type="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest">'
            f'{digest}</wsse:Password>'
            '<wsse:Nonce EncodingType="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary">'
            f'{base64.b64encode(nonce).decode()}</wsse:Nonce><wsu:Created>{created}</wsu:Created>'
            '</wsse:UsernameToken></wsse:Security></s:Header>')


def soap(body):
    return ('<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" '
            'xmlns:tptz="http://www.onvif.org/ver20/ptz/wsdl" xmlns:tt="http://www.onvif.org/ver10/schema">'
            f'{security()}<s:Body>{body}</s:Body></s:Envelope>').encode()


def onvif_body(device):
    profile = f"<tptz:ProfileToken>profile_{device}</tptz:ProfileToken>"
    choice = random.random()
    if choice < 0.35:
        return f"<tptz:GetPresets>{profile}</tptz:GetPresets>"
    if choice < 0.6:
        return (f'<tptz:ContinuousMove>{profile}<tptz:Velocity><tt:PanTilt x="{random.uniform(-1, 1):.2f}" '
                f'y="{random.uniform(-1, 1):.2f}"/></tptz:Velocity></tptz:ContinuousMove>')
    if choice < 0.8:
        return f"<tptz:Stop>{profile}<tptz:PanTilt>true</tptz:PanTilt><tptz:Zoom>true</tptz:Zoom></tptz:Stop>"
    # A preset ONVIF knows is one stored through the console: the console workers store 1-20 and only
    # sometimes a given one on a given device, so a GotoPreset of one not stored yet is a fault (counted).
    return f"<tptz:GotoPreset>{profile}<tptz:PresetToken>{random.randint(1, 20)}</tptz:PresetToken></tptz:GotoPreset>"


def onvif_worker(port, devices, stats, rate, workers, stop, deadline):
    state = {"connection": None}

    def step():
        device = random.choice(devices)
        body = soap(onvif_body(device))
        if state["connection"] is None:
            state["connection"] = http.client.HTTPConnection("127.0.0.1", port, timeout=REQUEST_TIMEOUT_S)
        started = time.monotonic()
        try:
            state["connection"].request("POST", "/onvif/ptz_service", body=body,
                                        headers={"Content-Type": "application/soap+xml; charset=utf-8"})
            response = state["connection"].getresponse()
            reply = response.read().decode(errors="replace")
            latency = time.monotonic() - started
        except Exception as error:  # noqa: BLE001
            stats.error(f"onvif {type(error).__name__}")
            state["connection"].close()
            state["connection"] = None
            return
        if response.status == 200:
            stats.add("onvif", device, latency)
        else:
            reason = re.search(r"<(?:\w+:)?Text[^>]*>([^<]*)<", reply)
            reason = re.sub(r"'[^']*'|\d+", "N", reason.group(1)) if reason else ""
            stats.error(f"onvif {response.status} {reason}".rstrip())
            stats.add("onvif answered", device, latency)
        if response.getheader("Connection", "").lower() == "close":
            state["connection"].close()
            state["connection"] = None

    paced(rate, workers, stop, deadline, step)
    if state["connection"] is not None:
        state["connection"].close()


def event_reader(host, token, stats, stop, deadline):
    """The console's event stream, read until the end; a dropped stream is counted and read again."""
    while not stop.is_set() and time.monotonic() < deadline:
        try:
            connection = http.client.HTTPConnection(host, timeout=REQUEST_TIMEOUT_S)
            connection.request("GET", f"/api/events?token={token}", headers={"Host": host})
            response = connection.getresponse()
            while not stop.is_set() and time.monotonic() < deadline:
                line = response.readline()
                if not line:
                    stats.error("events stream ended")
                    break
                if line.startswith(b"data: "):
                    stats.add("event", None, 0)
            connection.close()
        except Exception as error:  # noqa: BLE001
            stats.error(f"events {type(error).__name__}")
            stop.wait(1)


def reopener(host, token, devices, stop, deadline, stats):
    """Reopens the hostile serve's devices every few seconds (its driver process crashes on them)."""
    while not stop.wait(3) and time.monotonic() < deadline:
        for device in devices:
            try:
                connection = http.client.HTTPConnection(host, timeout=REQUEST_TIMEOUT_S)
                connection.request("POST", f"/api/devices/{device}/reopen", body=b"{}",
                                   headers={"Host": host, "Authorization": f"Bearer {token}",
                                            "Content-Type": "application/json"})
                response = connection.getresponse()
                response.read()
                connection.close()
                stats.error(f"hostile reopen answered {response.status}")
            except Exception as error:  # noqa: BLE001
                stats.error(f"hostile reopen {type(error).__name__}")


# --- the run ---------------------------------------------------------------

def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=int, default=3600)
    parser.add_argument("--ptzhost", default=os.path.join(BIN, "ptzhost"))
    parser.add_argument("--driver", default=os.path.join(BIN, "libpddll.so"))
    parser.add_argument("--ptzdevice", default=os.path.join(BIN, "ptzdevice"))
    parser.add_argument("--hostile-driver", default=os.path.join(BIN, "..", "tests", "broken_drivers", "libbroken_crashes.so"))
    parser.add_argument("--console-rate", type=float, default=200, help="console commands a second, in all")
    parser.add_argument("--onvif-rate", type=float, default=50, help="signed ONVIF requests a second, in all")
    parser.add_argument("--hostile-rate", type=float, default=20, help="console commands a second to the hostile serve")
    parser.add_argument("--interval", type=int, default=10)
    parser.add_argument("--warmup", type=int, default=120)
    options = parser.parse_args()
    if options.seconds <= options.warmup:
        options.warmup = options.seconds // 4

    processes, stop = [], threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    folder = tempfile.TemporaryDirectory(prefix="soak-")
    credentials = os.path.join(folder.name, "credentials")
    with open(credentials, "w") as file:
        file.write(f"{USER}:{PASSWORD}\n")
    os.chmod(credentials, 0o600)
    listeners, side = [], collections.Counter()
    try:
        ports = [start_ptzdevice(options.ptzdevice, processes) for _ in range(WELL_BEHAVED)]
        flap_server, flap_port = listener()
        flood_server, flood_port = listener()
        listeners += [flap_server, flood_server]
        threading.Thread(target=flapping, args=(flap_server, stop, side), daemon=True).start()
        threading.Thread(target=flooding, args=(flood_server, stop, side), daemon=True).start()
        serve, (host, token), onvif_port = start_serve(options.ptzhost, options.driver, ports + [flap_port, flood_port],
                                                       credentials, processes, onvif=True)
        hostile_ports = [start_ptzdevice(options.ptzdevice, processes) for _ in range(HOSTILE_DEVICES)]
        hostile, (hostile_host, hostile_token), _ = start_serve(options.ptzhost, options.hostile_driver, hostile_ports,
                                                                credentials, processes, onvif=False)
        well = [str(n) for n in range(1, WELL_BEHAVED + 1)]
        flap_id, flood_id = str(WELL_BEHAVED + 1), str(WELL_BEHAVED + 2)
        hostile_ids = [str(n) for n in range(1, HOSTILE_DEVICES + 1)]
        time.sleep(2)  # the instances open

        stats, hostile_stats = Stats(), Stats()
        started = time.monotonic()
        deadline = started + options.seconds
        threads = []
        console_workers, onvif_workers = 16, 6
        for _ in range(console_workers):
            threads.append(threading.Thread(target=console_worker, args=(
                host, token, well, stats, options.console_rate * 0.95, console_workers, stop, deadline, True)))
        # The misbehaving devices get commands too (5% of the console's rate), their answers not in the figures.
        threads.append(threading.Thread(target=console_worker, args=(
            host, token, [flap_id, flood_id], Stats(), options.console_rate * 0.05, 1, stop, deadline, False)))
        for _ in range(onvif_workers):
            threads.append(threading.Thread(target=onvif_worker, args=(
                onvif_port, well, stats, options.onvif_rate, onvif_workers, stop, deadline)))
        threads.append(threading.Thread(target=event_reader, args=(host, token, stats, stop, deadline)))
        for _ in range(2):
            threads.append(threading.Thread(target=console_worker, args=(
                hostile_host, hostile_token, hostile_ids, hostile_stats, options.hostile_rate, 2, stop, deadline, True)))
        threads.append(threading.Thread(target=reopener, args=(
            hostile_host, hostile_token, hostile_ids, stop, deadline, hostile_stats)))
        for thread in threads:
            thread.daemon = True
            thread.start()

        windows = []
        per_device = collections.defaultdict(list)  # device -> [(elapsed, latency)]
        print(f"soak: {options.seconds} s, {WELL_BEHAVED} devices + flapping + flooding under serve pid {serve.pid}, "
              f"{HOSTILE_DEVICES} under hostile serve pid {hostile.pid}; nproc {os.cpu_count()}", flush=True)
        print(f"{'t s':>6} {'RSS KiB':>9} {'PSS KiB':>9} {'fds':>5} {'thr':>4} {'drv':>4} {'con/s':>6} "
              f"{'c p50':>7} {'c p99':>7} {'onv/s':>6} {'o p50':>7} {'o p99':>7} {'hst drv':>7} {'ev':>6}  errors", flush=True)
        next_sample = started + options.interval
        while not stop.is_set() and next_sample <= deadline + 0.5:
            stop.wait(max(0, next_sample - time.monotonic()))
            if stop.is_set():
                break
            next_sample += options.interval
            elapsed = time.monotonic() - started
            if serve.poll() is not None:
                print(f"soak: serve ended with {serve.returncode}", flush=True)
                windows.append(None)
                break
            figures = proc_figures(serve.pid)
            hostile_figures = proc_figures(hostile.pid) if hostile.poll() is None else {"children": -1}
            console, onvif, errors, counts = stats.take()
            _, _, hostile_errors, hostile_counts = hostile_stats.take()
            latencies = [value for values in console.values() for value in values]
            for device, values in console.items():
                per_device[device].extend((elapsed, value) for value in values)
            window = dict(figures, t=elapsed, console_p50=percentile(latencies, 0.5), console_p99=percentile(latencies, 0.99),
                          onvif_p50=percentile(onvif, 0.5), onvif_p99=percentile(onvif, 0.99),
                          console_n=counts["console"], onvif_n=counts["onvif"], errors=dict(errors),
                          hostile_children=hostile_figures["children"], hostile_errors=dict(hostile_errors),
                          hostile_n=hostile_counts["console"] + hostile_counts["console answered"])
            windows.append(window)
            shown = ", ".join(f"{kind}: {count}" for kind, count in sorted(errors.items())) or "none"
            print(f"{elapsed:6.0f} {figures['rss']:9d} {figures['pss']:9d} {figures['fds']:5d} {figures['threads']:4d} "
                  f"{figures['children']:4d} {counts['console'] / options.interval:6.1f} {ms(window['console_p50']):>7} "
                  f"{ms(window['console_p99']):>7} {counts['onvif'] / options.interval:6.1f} {ms(window['onvif_p50']):>7} "
                  f"{ms(window['onvif_p99']):>7} {hostile_figures['children']:7d} {counts['event']:6d}  {shown}", flush=True)
            if hostile_errors:
                print(f"       hostile serve: {window['hostile_n']} answered; " + ", ".join(f"{k}: {v}" for k, v in sorted(hostile_errors.items())), flush=True)
        stop.set()
        for thread in threads:
            thread.join(timeout=REQUEST_TIMEOUT_S + 5)
        return verdict(windows, per_device, options, side, hostile, sum(w["hostile_n"] for w in windows if w))
    finally:
        stop.set()
        for server in listeners:
            server.close()
        for process in reversed(processes):
            if process.poll() is None:
                process.terminate()
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait(timeout=10)
        folder.cleanup()


def verdict(windows, per_device, options, side, hostile, hostile_answered):
    complete = [w for w in windows if w is not None]
    if not complete or None in windows:
        print("VERDICT: FAIL (serve did not run to the end)")
        return 1
    after = [w for w in complete if w["t"] >= options.warmup] or complete
    first, last = after[0], complete[-1]
    checks = []

    print("\nsummary (memory in KiB; first = first window after the warm-up)")
    print(f"{'figure':>10} {'first':>9} {'last':>9} {'min':>9} {'max':>9}")
    for name in ("rss", "pss", "fds", "threads", "children"):
        values = [w[name] for w in after]
        print(f"{name:>10} {first[name]:9d} {last[name]:9d} {min(values):9d} {max(values):9d}")
    for name in ("rss", "pss"):
        change = (last[name] - first[name]) / first[name]
        checks.append((f"{name} last within 5% of first ({change * 100:+.1f}%)", abs(change) <= 0.05))
    fds_change = last["fds"] - first["fds"]
    checks.append((f"descriptors last within 5% (at least 2) of first ({fds_change:+d})",
                   abs(fds_change) <= max(2, 0.05 * first["fds"])))

    print("\np99 per window, well-behaved devices (ms): console / ONVIF")
    for w in after:
        print(f"  t={w['t']:6.0f}  console p50 {ms(w['console_p50']):>7} p99 {ms(w['console_p99']):>7}  "
              f"ONVIF p50 {ms(w['onvif_p50']):>7} p99 {ms(w['onvif_p99']):>7}")
    span = min(6, max(1, len(after) // 2))

    def median(values):
        values = [v for v in values if v is not None]
        return percentile(values, 0.5)

    for name in ("console_p99", "onvif_p99"):
        early, late = median(w[name] for w in after[:span]), median(w[name] for w in after[-span:])
        if early is None or late is None:
            checks.append((f"{name}: no answers to compare", False))
            continue
        checks.append((f"{name} median of last {span} windows {ms(late)} ms within 1.5x + 20 ms of first {span} "
                       f"({ms(early)} ms)", late <= 1.5 * early + 0.020))

    tenth = max(options.interval, (options.seconds - options.warmup) / 10)
    moved = []
    for device, samples in sorted(per_device.items(), key=lambda item: int(item[0])):
        early = percentile([v for t, v in samples if options.warmup <= t < options.warmup + tenth], 0.99)
        late = percentile([v for t, v in samples if t >= options.seconds - tenth], 0.99)
        if early is not None and late is not None and late > 2 * early + 0.050:
            moved.append(f"{device}: {ms(early)} -> {ms(late)} ms")
    checks.append((f"each device's p99, last tenth within 2x + 50 ms of first tenth after warm-up "
                   f"({len(moved)} moved{': ' + '; '.join(moved) if moved else ''})", not moved))

    errors, hostile_errors = collections.Counter(), collections.Counter()
    for w in complete:
        errors.update(w["errors"])
        hostile_errors.update(w["hostile_errors"])
    total = sum(w["console_n"] for w in complete), sum(w["onvif_n"] for w in complete)
    print(f"\nanswered: console {total[0]}, ONVIF {total[1]}; misbehaving devices: {dict(side)}")
    print("errors, first serve: " + (", ".join(f"{k}: {v}" for k, v in sorted(errors.items())) or "none"))
    print(f"hostile serve: {hostile_answered} commands answered 200/202")
    print("errors and reopens, hostile serve: " + (", ".join(f"{k}: {v}" for k, v in sorted(hostile_errors.items())) or "none"))
    print(f"hostile serve still running at the end: {hostile.poll() is None}")

    print()
    for text, held in checks:
        print(f"{'ok  ' if held else 'FAIL'} {text}")
    held = all(held for _, held in checks)
    print(f"VERDICT: {'HOLDS' if held else 'FAIL'}")
    return 0 if held else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""`ptzhost serve --onvif-discovery` by multicast, inside a network namespace
this test makes for itself (unshare -n: its own loopback and a veth pair
between two addresses of its own, nothing that reaches the machine's network):

- a serve on 0.0.0.0 is named at the address each Probe came to (loopback's,
  the veth's), never 0.0.0.0, and libonvif reads GetDeviceInformation there;
  onvif-util finds it; a serve on 127.0.0.1 answers only on loopback;
- the two have different endpoint references, serial numbers and MACs, and
  each the same after a restart; no Streaming scope without a stream;
- a process of another user (nobody, by setpriv) cannot bind UDP 3702 beside
  them, whatever it sets (SO_REUSEADDR, SO_REUSEPORT), where it could share a
  port bound with SO_REUSEADDR;
- a source that floods Probes does not take the answers of a rightful prober,
  and no answer is more than its bound times the Probe.

The ports (3702, 8000, 8001) are the namespace's own: nothing else binds there.

  discovery_serve_test.py PTZHOST DRIVER ONVIF_CLIENT   (skips, 77, without root, unshare, ip, setpriv or onvif-util)
"""
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import uuid
import xml.etree.ElementTree as ElementTree

from client_sessions import network_namespace

SKIP = 77
WAIT_S = 10
GROUP, DISCOVERY_PORT = "239.255.255.250", 3702
MAX_ANSWER_PER_REQUEST_BYTE = 3  # discovery.h's kMaxAnswerPerRequestByte
LOOPBACK, SIDE_NEAR, SIDE_FAR = "127.0.0.1", "10.199.0.1", "10.199.0.2"
FLOODER = "127.0.0.2"
NAMES = {"d": "http://schemas.xmlsoap.org/ws/2005/04/discovery", "wsa": "http://schemas.xmlsoap.org/ws/2004/08/addressing"}
PTZHOST = DRIVER = CLIENT = None


def probe_text(message_id):
    """A Probe as ONVIF clients send theirs (onvif-util's, 800-odd bytes)."""
    return ('<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" '
            'xmlns:a="http://schemas.xmlsoap.org/ws/2004/08/addressing"><s:Header>'
            '<a:Action s:mustUnderstand="1">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</a:Action>'
            f'<a:MessageID>urn:uuid:{message_id}</a:MessageID><a:ReplyTo><a:Address>'
            'http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</a:Address></a:ReplyTo>'
            '<a:To s:mustUnderstand="1">urn:schemas-xmlsoap-org:ws:2005:04:discovery</a:To></s:Header><s:Body>'
            '<d:Probe xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery" xmlns:dn="http://www.onvif.org/ver10/network/wsdl">'
            '<d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe></s:Body></s:Envelope>').encode()


def prober(source):
    """A UDP socket on `source` that sends to the group through that address's interface."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((source, 0))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(source))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
    return sock


def read_match(datagram):
    """(RelatesTo, endpoint reference, XAddrs, scopes) of a ProbeMatches."""
    root = ElementTree.fromstring(datagram)
    match = root.find(".//d:ProbeMatch", NAMES)
    return (root.findtext(".//wsa:RelatesTo", "", NAMES), match.findtext("wsa:EndpointReference/wsa:Address", "", NAMES),
            match.findtext("d:XAddrs", "", NAMES).split(), match.findtext("d:Scopes", "", NAMES).split())


def matches_through(source, failures, wait=1.0):
    """The ProbeMatches to one Probe sent through `source`'s interface: {XAddr: (reference, scopes)}."""
    sock = prober(source)
    message_id = str(uuid.uuid4())
    request = probe_text(message_id)
    sock.sendto(request, (GROUP, DISCOVERY_PORT))
    found = {}
    deadline = time.monotonic() + wait
    while time.monotonic() < deadline:
        sock.settimeout(max(0.01, deadline - time.monotonic()))
        try:
            datagram = sock.recv(65536)
        except socket.timeout:
            break
        if len(datagram) > MAX_ANSWER_PER_REQUEST_BYTE * len(request):
            failures.append("an answer of %d bytes to a Probe of %d" % (len(datagram), len(request)))
        relates, reference, xaddrs, scopes = read_match(datagram)
        if relates == "urn:uuid:" + message_id:
            for xaddr in xaddrs:
                found[xaddr] = (reference, scopes)
    sock.close()
    return found


class Serve:
    """A `ptzhost serve --onvif ADDRESS:PORT --onvif-discovery` over the log-only device."""

    def __init__(self, address, port, credentials):
        self.process = subprocess.Popen([PTZHOST, "serve", DRIVER, "--listen", "127.0.0.1:0", "--onvif", f"{address}:{port}",
                                         "--onvif-discovery", "--onvif-user-file", credentials],
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.printed = []
        threading.Thread(target=lambda: self.printed.extend(self.process.stdout), daemon=True).start()
        deadline = time.monotonic() + WAIT_S
        while time.monotonic() < deadline and self.process.poll() is None:
            if any("ONVIF device service at" in line for line in list(self.printed)):
                return
            time.sleep(0.02)
        raise RuntimeError("serve did not start: %r" % self.printed)

    def end(self):
        self.process.terminate()
        self.process.wait(timeout=WAIT_S)


def information(xaddr, credentials):
    """The serial number libonvif reads with GetDeviceInformation at `xaddr`, or what went wrong."""
    ran = subprocess.run([CLIENT, xaddr, credentials, "information"], capture_output=True, text=True, timeout=WAIT_S * 2)
    serial = re.search(r"^serial (\S+)$", ran.stdout, re.M)
    return serial.group(1) if serial and ran.returncode == 0 else "failed: " + ran.stdout + ran.stderr


BIND_AS_ANOTHER = r"""
import errno, socket, sys
options = {"SO_REUSEADDR": socket.SO_REUSEADDR, "SO_REUSEPORT": socket.SO_REUSEPORT}
address, port = sys.argv[1], int(sys.argv[2])
sock = socket.socket(socket.AF_INET6 if ":" in address else socket.AF_INET, socket.SOCK_DGRAM)
for name in sys.argv[3:]:
    sock.setsockopt(socket.SOL_SOCKET, options[name], 1)
try:
    sock.bind((address, port))
    print("bound")
except OSError as error:
    print(errno.errorcode.get(error.errno, error.errno))
"""


def bind_as(user, address, port, options):
    """What a bind of UDP address:port with these options gives a process of `user` ("bound", or the errno's name)."""
    command = [sys.executable, "-c", BIND_AS_ANOTHER, address, str(port)] + options
    if user != "root":
        command = ["setpriv", "--reuid=" + user, "--regid=nogroup", "--clear-groups"] + command
    return subprocess.run(command, capture_output=True, text=True, timeout=WAIT_S).stdout.strip()


def check_port_sharing(failures):
    attempts = [(address, options) for address in ("0.0.0.0", LOOPBACK, GROUP, "::")
                for options in ([], ["SO_REUSEADDR"], ["SO_REUSEPORT"], ["SO_REUSEADDR", "SO_REUSEPORT"])]
    for address, options in attempts:
        result = bind_as("nobody", address, DISCOVERY_PORT, options)
        if result != "EADDRINUSE":
            failures.append("nobody's bind of %s:%d with %s: %s" % (address, DISCOVERY_PORT, options or "nothing", result))
    # What the test would see of a port bound with SO_REUSEADDR (as discovery once
    # bound it): another user shares it. And the same user shares discovery's port
    # with SO_REUSEPORT, as a second serve does.
    held = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    held.bind(("0.0.0.0", 0))
    shared = bind_as("nobody", "0.0.0.0", held.getsockname()[1], ["SO_REUSEADDR"])
    held.close()
    if shared != "bound":
        failures.append("the control: nobody could not share a port bound with SO_REUSEADDR (%s): the check above proves nothing" % shared)
    if bind_as("root", "0.0.0.0", DISCOVERY_PORT, ["SO_REUSEPORT"]) != "bound":
        failures.append("the same user cannot share discovery's port with SO_REUSEPORT")


def check_flood(failures, service):
    """A rightful prober on 127.0.0.1 is answered every time by the serve whose
    XAddr ends with `service` while 127.0.0.2 floods."""
    flooding = threading.Event()
    flood_answers, sent = [], []

    def flood():
        sock = prober(FLOODER)
        sock.setblocking(False)
        request = probe_text(str(uuid.uuid4()))
        while not flooding.is_set():
            try:
                sock.sendto(request, (GROUP, DISCOVERY_PORT))
                sent.append(1)
            except BlockingIOError:
                pass
            try:
                while True:
                    flood_answers.append(sock.recv(65536))
            except BlockingIOError:
                pass
            if len(sent) % 20 == 0:
                time.sleep(0.002)  # some thousands a second: more than the port answers, not more than it reads
        sock.close()

    flooder = threading.Thread(target=flood)
    flooder.start()
    started = time.monotonic()
    answered = 0
    try:
        time.sleep(0.3)
        for _ in range(20):
            if any(xaddr.endswith(service) for xaddr in matches_through(LOOPBACK, failures, wait=0.05)):
                answered += 1
    finally:
        flooding.set()
        flooder.join(timeout=WAIT_S)
    took = time.monotonic() - started
    print("under the flood: the rightful prober answered %d of 20, the flooder %d times of %d in %.1f s"
          % (answered, len(flood_answers), len(sent), took))
    if answered != 20:
        failures.append("the rightful prober was answered %d times of 20 under the flood" % answered)
    # Two serves answer the flooder, each at most its burst and its rate for the time.
    bound = 2 * (20 + 10 * took) + 2
    if len(flood_answers) > bound:
        failures.append("the flooder had %d answers in %.1f s (at most %d)" % (len(flood_answers), took, bound))


def inside(outer):
    # The routes below change the network they run in: only a namespace of
    # this test's own (unshare -n), never the one it was started from.
    if network_namespace() == outer:
        print("FAIL: --inside runs only in a network namespace of its own (unshare -n)")
        sys.exit(1)
    for command in (["ip", "link", "set", "lo", "up"], ["ip", "link", "set", "lo", "multicast", "on"],
                    ["ip", "route", "add", "224.0.0.0/4", "dev", "lo"],
                    ["ip", "link", "add", "side0", "type", "veth", "peer", "name", "side1"],
                    ["ip", "address", "add", SIDE_NEAR + "/24", "dev", "side0"],
                    ["ip", "address", "add", SIDE_FAR + "/24", "dev", "side1"],
                    ["ip", "link", "set", "side0", "up"], ["ip", "link", "set", "side1", "up"]):
        subprocess.run(command, check=True, timeout=10)
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        credentials = os.path.join(folder, "credentials")
        with open(credentials, "w") as file:
            file.write("operator:correct horse\n")
        everywhere_url = "http://%s:8000/onvif/device_service" % LOOPBACK
        loopback_url = "http://%s:8001/onvif/device_service" % LOOPBACK
        seen = []  # each run's (references, serials) by the service's port
        for run in range(2):
            serves = [Serve("0.0.0.0", 8000, credentials), Serve(LOOPBACK, 8001, credentials)]
            try:
                time.sleep(0.3)
                if run == 0:
                    check_port_sharing(failures)
                    check_flood(failures, ":8000/onvif/device_service")
                on_loopback = matches_through(LOOPBACK, failures)
                if set(on_loopback) != {everywhere_url, loopback_url}:
                    failures.append("run %d: the Probe on loopback found %s" % (run, sorted(on_loopback)))
                    continue
                on_side = matches_through(SIDE_FAR, failures)
                side_urls = {"http://%s:8000/onvif/device_service" % address for address in (SIDE_NEAR, SIDE_FAR)}
                if not on_side or not set(on_side) <= side_urls:
                    failures.append("run %d: the Probe on the veth found %s (only the serve on 0.0.0.0, at a veth address)"
                                    % (run, sorted(on_side)))
                for xaddr, (reference, scopes) in list(on_loopback.items()) + list(on_side.items()):
                    if "onvif://www.onvif.org/Profile/Streaming" in scopes:
                        failures.append("%s has the Streaming scope without a stream" % xaddr)
                references = {port: on_loopback[url][0] for port, url in ((8000, everywhere_url), (8001, loopback_url))}
                serials = {8000: information(everywhere_url, credentials), 8001: information(loopback_url, credentials)}
                for xaddr in on_side:  # reachable where it was named
                    if information(xaddr, credentials) != serials[8000]:
                        failures.append("GetDeviceInformation at %s: %s" % (xaddr, information(xaddr, credentials)))
                if any(serial.startswith("failed") for serial in serials.values()):
                    failures.append("run %d: GetDeviceInformation: %s" % (run, serials))
                if references[8000] == references[8001] or serials[8000] == serials[8001]:
                    failures.append("run %d: the two serves share %s / %s" % (run, references, serials))
                seen.append((references, serials))
                print("run %d: on loopback %s, on the veth %s, serials %s" % (run, sorted(on_loopback), sorted(on_side), serials))
                if run == 0:
                    found = subprocess.run(["onvif-util", "-a"], capture_output=True, text=True, timeout=WAIT_S * 2)
                    if "0.0.0.0" in found.stdout or LOOPBACK not in found.stdout:
                        failures.append("onvif-util -a found: %r" % found.stdout)
            finally:
                for serve in serves:
                    serve.end()
        if len(seen) == 2 and seen[0] != seen[1]:
            failures.append("a restart changed the identities: %s, then %s" % seen)
    for failure in failures:
        print("FAIL:", failure)
    if failures:
        sys.exit(1)
    print("discovery named each serve where it was reached, kept each one's identity, held its port and its budget")


def main():
    global PTZHOST, DRIVER, CLIENT
    PTZHOST, DRIVER, CLIENT = sys.argv[1:4]
    if len(sys.argv) > 5 and sys.argv[4] == "--inside":
        return inside(int(sys.argv[5]))
    if os.geteuid() != 0 or not all(shutil.which(tool) for tool in ("unshare", "ip", "setpriv", "onvif-util")):
        print("skipped: needs root, unshare, ip, setpriv and onvif-util")
        sys.exit(SKIP)
    result = subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__), PTZHOST, DRIVER, CLIENT, "--inside",
                             str(network_namespace())], timeout=150)
    sys.exit(result.returncode)


if __name__ == "__main__":
    main()

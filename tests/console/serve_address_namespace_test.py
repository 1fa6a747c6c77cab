#!/usr/bin/python3
"""ptzhost serve --listen 0.0.0.0:0 (and [::]:0) reached by an interface's
own address, not only loopback's: in a network namespace this test makes for
itself (unshare -n), whose interface holds documentation addresses
(192.0.2.10, 2001:db8::10) that exist nowhere else, so nothing leaves it. A
neighbour's address is refused as Host, and an address the interface gains
after serve started is taken once it is there.

    serve_address_namespace_test.py PTZHOST DRIVER     (skips, 77, without root, unshare or ip)
"""
import http.client
import os
import re
import shutil
import subprocess
import sys
import threading
import time

SKIP = 77
WAIT_S = 10


def ip(*arguments):
    subprocess.run(["ip", *arguments], check=True)


def status_of(port, connect, host, token):
    connection = http.client.HTTPConnection(connect, port, timeout=WAIT_S)
    connection.request("GET", "/api/devices", headers={"Host": host, "Authorization": f"Bearer {token}"})
    status = connection.getresponse().status
    connection.close()
    return status


def serve(ptzhost, driver, listen):
    process = subprocess.Popen([ptzhost, "serve", driver, "--listen", listen], stdout=subprocess.PIPE, text=True)
    printed = []
    threading.Thread(target=lambda: printed.extend(process.stdout), daemon=True).start()
    deadline = time.monotonic() + WAIT_S
    while time.monotonic() < deadline:
        found = [re.search(r"http://\S+:(\d+)/\?token=([0-9a-f]+)", line) for line in list(printed)]
        found = [f for f in found if f]
        if found:
            return process, int(found[0].group(1)), found[0].group(2)
        time.sleep(0.02)
    process.kill()
    raise RuntimeError("ptzhost serve did not print its address")


def inside(ptzhost, driver):
    failures, checks = [], [0]

    def expect(what, got, wanted):
        checks[0] += 1
        print(("ok  " if got == wanted else "FAIL") + f" {what}: {got} (wanted {wanted})")
        if got != wanted:
            failures.append(what)

    # On the namespace's own loopback interface (a dummy one needs a module a container may lack):
    # outside 127.0.0.0/8 and ::1, they are found only among the interfaces' addresses.
    ip("link", "set", "lo", "up")
    ip("addr", "add", "192.0.2.10/32", "dev", "lo")
    ip("-6", "addr", "add", "2001:db8::10/128", "dev", "lo", "nodad")

    process, port, token = serve(ptzhost, driver, "0.0.0.0:0")
    try:
        expect("the interface's address", status_of(port, "192.0.2.10", f"192.0.2.10:{port}", token), 200)
        expect("loopback", status_of(port, "127.0.0.1", f"127.0.0.1:{port}", token), 200)
        expect("a neighbour's address", status_of(port, "192.0.2.10", f"192.0.2.11:{port}", token), 403)
        ip("addr", "add", "192.0.2.20/32", "dev", "lo")
        time.sleep(1.1)  # the addresses are read again on a miss at most once a second
        expect("an address gained after the start", status_of(port, "192.0.2.20", f"192.0.2.20:{port}", token), 200)
    finally:
        process.terminate()
        process.wait(timeout=WAIT_S)

    process, port, token = serve(ptzhost, driver, "[::]:0")
    try:
        expect("the interface's IPv6 address", status_of(port, "2001:db8::10", f"[2001:db8::10]:{port}", token), 200)
        expect("a neighbour's IPv6 address", status_of(port, "2001:db8::10", f"[2001:db8::11]:{port}", token), 403)
    finally:
        process.terminate()
        process.wait(timeout=WAIT_S)
    print(f"{checks[0] - len(failures)} passed, {len(failures)} failed")
    sys.exit(1 if failures else 0)


def main():
    ptzhost, driver = sys.argv[1:3]
    if len(sys.argv) > 3 and sys.argv[3] == "--inside":
        return inside(ptzhost, driver)
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("ip"):
        print("skipped: needs root, unshare and ip")
        sys.exit(SKIP)
    result = subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__), ptzhost, driver, "--inside"],
                            timeout=60)
    sys.exit(result.returncode)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""WS-Discovery by multicast, with Debian's onvif-util as the client, inside a
network namespace this test makes for itself (unshare -n: only its own
loopback, multicast routed on it), so that nothing reaches another address or
the machine's own network: onvif-util finds the endpoint (onvif_demo
--discovery), connects and reads its profiles.

  discovery_namespace_test.py ONVIF_DEMO     (skips, 77, without unshare or root)
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time

from client_sessions import interactive_session, network_namespace

SKIP = 77


def inside(demo, outer):
    # The routes below change the network they run in: only a namespace of
    # this test's own (unshare -n), never the one it was started from.
    if network_namespace() == outer:
        print("FAIL: --inside runs only in a network namespace of its own (unshare -n)")
        sys.exit(1)
    for command in (["ip", "link", "set", "lo", "up"], ["ip", "link", "set", "lo", "multicast", "on"],
                    ["ip", "route", "add", "224.0.0.0/4", "dev", "lo"]):
        subprocess.run(command, check=True, timeout=10)
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        credentials = os.path.join(folder, "credentials")
        with open(credentials, "w") as file:
            file.write("operator:correct horse\n")
        process = subprocess.Popen([demo, credentials, "--discovery"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            line = process.stdout.readline()
            if not line.startswith("device_service "):
                failures.append("onvif_demo said %r" % line)
            time.sleep(0.2)
            found = subprocess.run(["onvif-util", "-a"], capture_output=True, text=True, timeout=20)
            if "Found 1 cameras" not in found.stdout or "127.0.0.1 (pddll Dll_Model1)" not in found.stdout:
                failures.append("onvif-util -a found: %r" % found.stdout)
            # onvif-util may make two calls within one millisecond with the one
            # nonce its clock's second seeds: the second is a replay, and refused
            # (as it must be), which can cut its list of profiles short after the
            # first. Its command is given a moment after it connected, so that
            # the calls it makes for it come later than those of its connecting;
            # a session that read no profile is tried again, five times at most.
            for _ in range(6):
                session = interactive_session(["onvif-util", "-u", "operator", "-p", "correct horse", "127.0.0.1"],
                                              ["get profiles", "quit"])
                if "Token 0: profile_1" in session:
                    break
                time.sleep(1.1)  # the next second seeds another nonce
            if "successfully connected to host" not in session or "Token 0: profile_1" not in session:
                failures.append("onvif-util's session: %r" % session)
        finally:
            process.stdin.close()
            process.wait(timeout=10)
    for failure in failures:
        print("FAIL:", failure)
    if failures:
        sys.exit(1)
    print("onvif-util found the endpoint by WS-Discovery in a namespace of its own and read its profiles")


def main():
    demo = sys.argv[1]
    if len(sys.argv) > 3 and sys.argv[2] == "--inside":
        return inside(demo, int(sys.argv[3]))
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("ip") or not shutil.which("onvif-util"):
        print("skipped: needs root, unshare, ip and onvif-util")
        sys.exit(SKIP)
    result = subprocess.run(["unshare", "-n", sys.executable, os.path.abspath(__file__), demo, "--inside",
                             str(network_namespace())], timeout=90)
    sys.exit(result.returncode)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
# libonvif's session as a separate process (onvif_client) against the
# endpoint in a process of its own (onvif_demo): the steps the client takes
# reach the fake devices as the operations they stand for, and a client with
# the wrong password takes none. Everything on 127.0.0.1; every wait bounded.
#   onvif_client_process_test.py ONVIF_DEMO ONVIF_CLIENT
import os
import subprocess
import sys
import tempfile


def start_demo(demo, credentials):
    process = subprocess.Popen([demo, credentials], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    first = process.stdout.readline().split()
    if len(first) != 2 or first[0] != "device_service":
        process.kill()
        sys.exit("onvif_demo did not say where it listens: %r" % first)
    return process, first[1]


def finish_demo(process):
    out, _ = process.communicate(input="", timeout=30)
    if process.returncode != 0:
        sys.exit("onvif_demo exited with %d" % process.returncode)
    return out.splitlines()


def main():
    demo, client = sys.argv[1], sys.argv[2]
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        right = os.path.join(folder, "credentials")
        wrong = os.path.join(folder, "wrong")
        with open(right, "w") as file:
            file.write("operator:correct horse\n")
        with open(wrong, "w") as file:
            file.write("operator:not the password\n")

        process, url = start_demo(demo, right)
        steps = ["capabilities", "profile", "move 0.5 -0.25 0", "stop", "set 3", "move -1 0 0", "stop", "goto 3", "aux Jump"]
        session = subprocess.run([client, url, right] + steps, capture_output=True, text=True, timeout=60)
        second = subprocess.run([client, url, right, "--profile", "1", "capabilities", "profile", "set 5", "goto 5"],
                                capture_output=True, text=True, timeout=60)
        refused = subprocess.run([client, url, wrong, "capabilities", "profile"], capture_output=True, text=True, timeout=60)
        submitted = finish_demo(process)

    if session.returncode != 0 or session.stdout.splitlines() != ["ok " + step for step in steps]:
        failures.append("the session: status %d, said %r %r" % (session.returncode, session.stdout, session.stderr))
    if second.returncode != 0:
        failures.append("the second profile's session: %r" % second.stdout)
    if refused.returncode != 1 or "failed profile: ter:NotAuthorized" not in refused.stdout:
        failures.append("the wrong password: status %d, said %r" % (refused.returncode, refused.stdout))
    # A stop of pan and tilt keeps the (still) zoom; the zoom's stop then finds nothing moving.
    expected = ["profile_1 move 50 -25 0", "profile_1 move 0 0 0", "profile_1 store 3", "profile_1 move -100 0 0",
                "profile_1 move 0 0 0", "profile_1 goto 3", "profile_1 aux 4", "profile_2 store 5", "profile_2 goto 5"]
    if submitted != expected:
        failures.append("the devices saw %r, not %r" % (submitted, expected))
    for failure in failures:
        print("FAIL:", failure)
    if failures:
        sys.exit(1)
    print("libonvif's session as a separate process reached the devices as %d operations" % len(submitted))


if __name__ == "__main__":
    main()

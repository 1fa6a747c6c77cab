#!/usr/bin/python3
"""Moves at joystick rate against a slow serial device: ptzhost serve paces a
9600 baud line, so a move still waiting is replaced by a newer one and the
device follows the hand, while every preset arrives, in order.

    console_lag_test.py PTZHOST DRIVER PTZDEVICE

Sends 600 moves at 200 a second with a store among every 50 (the line takes
about 70 moves a second), then measures how long the device takes to reach
the last move's position. Prints the figures; fails when a preset is lost or
reordered, when moves were not replaced (the queue then grows without
bound), or when the device ends anywhere but at the last move.
"""
import http.client
import json
import sys
import time

from console_session import ConsoleSession

PTZHOST, DRIVER, PTZDEVICE = sys.argv[1:4]
MOVES, RATE, STORE_EVERY = 600, 200, 50


def main():
    with ConsoleSession(PTZHOST, DRIVER, PTZDEVICE, device_args=["--baud", "9600", "--moves", "position"],
                        serve_args=["--device-baud", "9600"]) as session:
        host = session.base.split("//")[1]
        if not session.wait_device(lambda c: any(x["command"] == "init" for x in c)):
            sys.exit("the device never got the opening text")
        connection = http.client.HTTPConnection(host, timeout=10)
        headers = {"Host": host, "Authorization": f"Bearer {session.token}", "Content-Type": "application/json"}

        def post(body):
            connection.request("POST", "/api/devices/1/command", body=json.dumps(body), headers=headers)
            response = connection.getresponse()
            response.read()
            return response.status

        stores = []
        began = time.monotonic()
        for i in range(1, MOVES + 1):
            if post({"kind": "move", "pan": i, "tilt": -i, "zoom": i % 100}) >= 300:
                sys.exit(f"move {i} was refused")
            if i % STORE_EVERY == 0:
                preset = 10 + i // STORE_EVERY  # 11..22: the driver refuses preset 2
                stores.append(preset)
                post({"kind": "store", "preset": preset})
            time.sleep(max(0.0, began + i / RATE - time.monotonic()))
        last_sent = time.monotonic()
        # Every line carries the head's position; the last store follows the last move.
        arrived = session.wait_device(
            lambda c: c and (c[-1]["pan"], c[-1]["tilt"], c[-1]["zoom"]) == (MOVES, -MOVES, MOVES % 100)
            and len([x for x in c if x["command"] == "store"]) == len(stores), within=20)
        lag = time.monotonic() - last_sent
        commands = session.device_commands()
        moves = sum(1 for c in commands if c["command"] == "move")
        stored = [c["args"][0] for c in commands if c["command"] == "store"]
        print(f"{MOVES} moves sent in {last_sent - began:.2f} s; {moves} reached the device; "
              f"lag from the last move to the device's position {lag:.3f} s; presets stored {stored}")
        failures = []
        if arrived is None:
            failures.append("the device never reached the last move's position")
        if stored != stores:
            failures.append(f"presets lost or reordered: sent {stores}, stored {stored}")
        if moves >= MOVES:
            failures.append("no move was replaced: the queue grows with the hand's moves")
        if lag > 2.0:  # queued whole, the moves would take the line about 8 s
            failures.append(f"the device lags {lag:.2f} s behind the last move")
        for failure in failures:
            print("FAIL  " + failure)
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

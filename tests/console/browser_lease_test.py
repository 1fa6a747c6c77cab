#!/usr/bin/python3
"""A head never moves on its own: the console's page in headless Chromium
holds the pad, so the simulated device moves at speed, and then the browser
is killed outright (every process of it, as a crash or a power cut would end
it). The page's moves renewed the move's lease while it was held; with no
renewal left, the host stops the device itself, within 1.5 s of the last one.

    browser_lease_test.py PTZHOST DRIVER PTZDEVICE [--screenshot FILE]
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from selenium.webdriver.common.action_chains import ActionChains

from browser_test import Page, check, failures, start_browser
from console_session import EventLog, ReportingDevice

WAIT_S = 10
WITHIN_S = 1.5  # from the last renewal to the device's stop


def moving(device, condition, within=WAIT_S):
    """Whether `condition(device.moves())` came true within the wait."""
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        if condition(device.moves()):
            return True
        time.sleep(0.01)
    return False


def descendants(pid):
    """Every process below `pid`, children first found through /proc."""
    found, frontier = [], [pid]
    while frontier:
        parent = frontier.pop()
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    fields = stat.read().rsplit(") ", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == parent:
                found.append(int(entry))
                frontier.append(int(entry))
    return found


def main():
    ptzhost, driver, ptzdevice = sys.argv[1:4]
    parser = argparse.ArgumentParser()
    parser.add_argument("--screenshot", default="console_lease.png")
    options = parser.parse_args(sys.argv[4:])

    device = ReportingDevice(ptzdevice)
    serve = subprocess.Popen([ptzhost, "serve", driver, "--listen", "127.0.0.1:0", "--move-lease", "60",
                              "--device", f"tcp:127.0.0.1:{device.port}"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    profile = tempfile.mkdtemp(prefix="console-lease-")
    browser = None
    try:
        found = re.search(r"http://(127\.0\.0\.1:\d+)/\?token=([0-9a-f]+)", serve.stdout.readline())
        if not found:
            sys.exit("browser_lease_test.py: ptzhost serve printed no address")
        url = found.group(0)
        events = EventLog(*found.groups())
        browser = start_browser(profile)
        page = Page(browser)
        browser.get(url)
        page.wait_for(lambda: page.find("body").get_attribute("data-ready") == "true", "the page loads")
        page.wait_for(lambda: page.find("#device-state [data-link]").get_attribute("data-link") == "connected",
                      "the device is connected")

        # Held, and never let go: the page renews the move while it is held.
        ActionChains(browser).move_to_element(page.find("#pad")).click_and_hold().move_by_offset(60, 0).perform()
        check(moving(device, lambda moves: sum(1 for args, _ in moves if args != [0, 0, 0]) >= 10),
              "the held pad moves the device, the move sent again and again")
        browser.save_screenshot(options.screenshot)
        print(f"screenshot: {options.screenshot}")

        chromedriver = browser.service.process.pid
        browser_processes = descendants(chromedriver)
        check(browser_processes, "the browser's processes are found")
        for pid in browser_processes:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        killed = time.monotonic()

        stopped = moving(device, lambda moves: any(args == [0, 0, 0] and seen > killed - 1 for args, seen in moves))
        check(stopped, "the device receives a stop after the browser is gone")
        if stopped:
            moves = device.moves()
            stop = next(seen for args, seen in moves if args == [0, 0, 0] and seen > killed - 1)
            last = max(seen for args, seen in moves if args != [0, 0, 0] and seen < stop)
            print(f"the stop came {stop - last:.3f} s after the last renewal "
                  f"({stop - killed:+.3f} s from the kill; the page's lease is 1 s)")
            check(stop - last < WITHIN_S, f"the stop comes within {WITHIN_S} s of the last renewal")
            time.sleep(0.3)
            check(device.moves()[-1][0] == [0, 0, 0], "nothing moves the device after the stop")
        notice = events.wait_event(lambda e: e["type"] == "notice" and "lease" in e["message"])
        check(notice is not None and notice.get("command"), "the host's stop is its own command in the event log")
    finally:
        if browser:
            try:
                browser.service.stop()  # its browser is gone already
            except Exception:
                pass
        serve.terminate()
        serve.wait(timeout=WAIT_S)
        device.end()
        shutil.rmtree(profile, ignore_errors=True)
    print(f"{len(failures)} failed" if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

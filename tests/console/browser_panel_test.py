#!/usr/bin/python3
"""The console's page as an operator's panel, in headless Chromium against
`ptzhost serve` with two simulated devices: "1" moves by speed, "2" to
positions. Each case keeps a screenshot in the given folder.

    browser_panel_test.py PTZHOST DRIVER PTZDEVICE --screenshots FOLDER

What is checked: each device shows its own presets when selected; after a
reload the fields show the server's parameters and the position controls its
last position, and an arrow key moves from there; a second page sees the
first's move and parameter as they happen; STOP stops a head moved by the
page or by anyone; a gamepad moves by speed under the speed limit and its
first button stops; Home goes to the home preset serve names, and the
camera's snapshot shows, loaded again; a refusal shows at the button that caused it; a page left
open across a restart of serve says that the server restarted; on a phone's
viewport the pad is above the fold.
"""
import argparse
import http.server
import os
import re
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

from browser_test import Page, check, failures, post_api, read_api, release_focus, start_browser
from console_session import ReportingDevice, end_process

WAIT_S = 10
QUIET_S = 0.6  # how long nothing more may come after a stop


HOME_PRESET = 3  # device 1's home


class Snapshots:
    """A camera's snapshot on 127.0.0.1: a 2x2 PNG, each request counted."""

    def __init__(self):
        rows = b"".join(b"\x00" + b"\xff\x80\x00" * 2 for _ in range(2))
        chunk = lambda kind, data: (struct.pack(">I", len(data)) + kind + data
                                    + struct.pack(">I", zlib.crc32(kind + data)))
        png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 2, 2, 8, 2, 0, 0, 0))
               + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
        self.requests = 0
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                owner.requests += 1
                self.send_response(200)
                self.send_header("Content-Type", "image/png")
                self.send_header("Content-Length", str(len(png)))
                self.end_headers()
                self.wfile.write(png)

            def log_message(self, *_):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.uri = f"http://127.0.0.1:{self.server.server_address[1]}/snap.png"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def end(self):
        self.server.shutdown()
        self.server.server_close()


class Serve:
    """ptzhost serve on the two devices, at 127.0.0.1:PORT (0: any), with ONVIF
    beside it (device 1's home preset and its camera's snapshot)."""

    def __init__(self, ptzhost, driver, speed, position, snapshot, port=0):
        self.process = subprocess.Popen([ptzhost, "serve", driver, "--listen", f"127.0.0.1:{port}", "--onvif", "127.0.0.1:0",
                                         "--device", f"tcp:127.0.0.1:{speed.port}", "--home-preset", str(HOME_PRESET),
                                         "--stream", "rtsp://127.0.0.1:9/camera", "--snapshot", snapshot,
                                         "--device", f"tcp:127.0.0.1:{position.port}", "--moves", "position", "--name", "Stage left"],
                                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        found = None
        deadline = time.monotonic() + WAIT_S
        while found is None and time.monotonic() < deadline:
            ready, _, _ = select.select([self.process.stdout], [], [], 0.2)
            line = self.process.stdout.readline() if ready else ""
            if ready and not line:
                break
            found = re.search(r"http://127\.0\.0\.1:(\d+)/\?token=[0-9a-f]+", line)
        if not found:
            self.end()
            sys.exit("browser_panel_test.py: ptzhost serve printed no address")
        self.url, self.port = found.group(0), int(found.group(1))

    def end(self):
        end_process(self.process)


def until(condition, within=WAIT_S):
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.02)
    return False


def last_move(device):
    moves = device.moves()
    return moves[-1][0] if moves else None


def select_device(page, device_id):
    Select(page.find("#device")).select_by_value(device_id)


def value(page, selector):
    return page.find(selector).get_attribute("value")


def stored_shown(page):
    return sorted(int(item.get_attribute("data-stored")) for item in page.find_all("#stored-presets li"))


def screenshot(browser, folder, name):
    path = os.path.join(folder, f"console_panel_{name}.png")
    browser.save_screenshot(path)
    print(f"screenshot: {path}")


def load(page, url):
    page.browser.get(url)
    page.wait_for(lambda: page.find("body").get_attribute("data-ready") == "true"
                  and page.find("#stream").get_attribute("data-state") == "open", "the page loads, its events live")


def test_presets_per_device(page, url, folder):
    # Each device's own stored presets, set by another operator before the page loads.
    own = {"1": (4, "Alpha"), "2": (7, "Beta")}
    for device_id, (number, name) in own.items():
        post_api(url, f"/api/devices/{device_id}/command", {"kind": "store", "preset": number, "name": name, "wait": True})
    load(page, url)
    # A device's display name leads its entry in the picker; one without keeps its number and model.
    page.wait_for(lambda: "Stage left" in page.find('#device option[value="2"]').get_attribute("textContent")
                  and "Stage left" not in page.find('#device option[value="1"]').get_attribute("textContent"),
                  "the display name shows in the device picker")
    for device_id in ("1", "2", "1"):
        select_device(page, device_id)
        number, name = own[device_id]
        other = own["2" if device_id == "1" else "1"][0]
        page.wait_for(lambda: stored_shown(page) == [number]
                      and page.find(f'[data-preset-name="{number}"]').text == name
                      and page.find(f'[data-preset-name="{other}"]').text == "",
                      f"device {device_id} shows its own presets only: {number} {name!r} ({stored_shown(page)})")
    # The host's names change (the device keeps what it stored); another page's change shows too.
    post_api(url, "/api/devices/1/presets/4/name", {"name": "Gate"})
    page.wait_for(lambda: page.find('[data-preset-name="4"]').text == "Gate", "a rename by anyone shows in the grid")
    screenshot(page.browser, folder, "presets")


def test_state_after_reload(page, url, position_device, folder):
    # Another operator's parameters and position, then the page reloaded.
    post_api(url, "/api/devices/1/command", {"kind": "event", "name": "address", "value": "3", "wait": True})
    post_api(url, "/api/devices/2/command", {"kind": "event", "name": "address", "value": "4", "wait": True})
    post_api(url, "/api/devices/2/command", {"kind": "move", "pan": 97, "tilt": 10, "zoom": 20, "wait": True})
    page.browser.refresh()
    load(page, url)
    for device_id, address in (("1", "3"), ("2", "4")):
        select_device(page, device_id)
        page.wait_for(lambda: value(page, '[data-parameter="address"]') == address,
                      f"after the reload device {device_id}'s address field shows the server's {address}, not the default")
    page.wait_for(lambda: (value(page, "#position-pan"), value(page, "#position-tilt"), value(page, "#position-zoom"))
                  == ("97", "10", "20") and value(page, "#position-pan-number") == "97",
                  "the position controls start at the server's position 97 10 20")
    release_focus(page.browser)
    before = len(position_device.moves())
    ActionChains(page.browser).key_down(Keys.ARROW_UP).key_up(Keys.ARROW_UP).perform()
    check(until(lambda: len(position_device.moves()) > before), "an arrow key sends a move")
    check(last_move(position_device) == [97, 15, 20],
          f"the device moves from its real position: 97 15 20 ({last_move(position_device)})")
    screenshot(page.browser, folder, "after_reload")


def test_second_page(first, second, url, folder):
    load(second, url)
    select_device(second, "2")
    select_device(first, "2")
    first.browser.execute_script("arguments[0].value = '-30'; arguments[0].dispatchEvent(new Event('input'))",
                                 first.find("#position-pan"))
    second.wait_for(lambda: value(second, "#position-pan") == "-30" and value(second, "#position-pan-number") == "-30",
                    "the second page's pan follows the first's move to -30")
    check(any("move -30 15 20" in e.text and "called" in e.text
              for e in second.find_all('#log li[data-type="outcome"]')) or
          any("pddll_movePtz(handle, -30, 15, 20)" in t for t in second.log_texts("call")),
          "the second page's log shows the first's move")
    select_device(second, "1")
    select_device(first, "1")
    field = first.find('[data-parameter="address"]')
    field.send_keys(Keys.CONTROL, "a")
    field.send_keys("2", Keys.TAB)
    second.wait_for(lambda: value(second, '[data-parameter="address"]') == "2",
                    "the second page's address field shows the first's change to 2")
    times = [int(t.get_attribute("data-time")) for t in second.find_all("#log .time")]
    now_ms = time.time() * 1000
    check(times and all(abs(now_ms - t) < 120_000 for t in times) and len(set(times)) > 1,
          "log times are the server's event times (they differ from one another, none is the load time alone)")
    screenshot(second.browser, folder, "second_page")


def test_stop(page, url, speed_device, folder):
    select_device(page, "1")
    release_focus(page.browser)
    held = ActionChains(page.browser).key_down(Keys.ARROW_RIGHT)

    def by_page():
        held.perform()

    def by_another_operator():
        post_api(url, "/api/devices/1/command", {"kind": "move", "pan": 0, "tilt": 40, "zoom": 0, "lease": 0})

    for start, what in ((by_page, "the page's own held key"), (by_another_operator, "another operator's move")):
        start()
        check(until(lambda: last_move(speed_device) not in (None, [0, 0, 0])), f"{what} moves device 1")
        page.find("#stop").click()
        check(until(lambda: last_move(speed_device) == [0, 0, 0]), f"STOP stops {what}")
        count = len(speed_device.moves())
        time.sleep(QUIET_S)
        check(len(speed_device.moves()) == count and last_move(speed_device) == [0, 0, 0],
              f"and nothing moves it again ({speed_device.moves()[count:]})")
    ActionChains(page.browser).key_up(Keys.ARROW_RIGHT).perform()
    by_another_operator()
    check(until(lambda: last_move(speed_device) not in (None, [0, 0, 0])), "another move starts")
    page.find("#stop-all").click()
    check(until(lambda: last_move(speed_device) == [0, 0, 0]), "Stop all stops device 1")
    time.sleep(0.3)
    check("refused" not in page.find("#stop-all").get_attribute("class"),
          "Stop all shows no refusal (the position device is skipped, not refused)")
    screenshot(page.browser, folder, "stop")


def test_gamepad(page, speed_device):
    # A gamepad as the Gamepad API gives it, its state set from here.
    page.browser.execute_script("""
        window.testPad = {id: 'test pad', axes: [0, 0, 0, 0], buttons: [{pressed: false}]};
        navigator.getGamepads = () => [window.testPad];""")
    select_device(page, "1")
    page.find("#speed-limit").send_keys(Keys.HOME)  # the lowest limit: 5 %
    limit = int(value(page, "#speed-limit"))
    page.browser.execute_script("window.testPad.axes = [0.8, 0, 0, 0]")
    check(until(lambda: (last_move(speed_device) or [0])[0] > 0), "the gamepad's stick pans device 1")
    check(last_move(speed_device) == [round(round(0.8 * 100) * limit / 100), 0, 0],
          f"at the speed limit's share of its speed ({last_move(speed_device)}, limit {limit} %)")
    page.browser.execute_script("window.testPad.buttons[0].pressed = true")
    check(until(lambda: last_move(speed_device) == [0, 0, 0]), "its first button stops the device")
    count = len(speed_device.moves())
    time.sleep(QUIET_S)
    check(len(speed_device.moves()) == count, "and the held stick moves it no more while the button is down")
    page.browser.execute_script("window.testPad = {id: 'test pad', axes: [0, 0, 0, 0], buttons: [{pressed: false}]}")
    page.find("#speed-limit").send_keys(Keys.END)


def test_home_and_snapshot(page, speed_device, snapshots, folder):
    # Device 1 has a home preset and a camera snapshot; device 2 neither.
    select_device(page, "2")
    page.wait_for(lambda: not page.find("#home").is_displayed() and not page.find("#snapshot-panel").is_displayed(),
                  "a device with no home preset and no snapshot shows neither")
    select_device(page, "1")
    page.wait_for(lambda: page.find("#home").is_displayed(), "device 1 shows Home")
    before = len(speed_device.commands())
    page.find("#home").click()
    check(until(lambda: speed_device.commands()[before:] == ["goto"]) and
          [line["args"] for line in speed_device.lines if line.get("command") == "goto"][-1] == [HOME_PRESET],
          f"Home sends device 1 to its home preset {HOME_PRESET}")
    asked = snapshots.requests
    page.wait_for(lambda: page.browser.execute_script("return document.getElementById('snapshot').naturalWidth") == 2
                  and int(page.find("#snapshot-panel").get_attribute("data-loads") or 0) >= 2,
                  "device 1's snapshot shows, and is loaded again")
    check(until(lambda: snapshots.requests > asked), f"the camera is asked again ({snapshots.requests} requests)")
    screenshot(page.browser, folder, "home_and_snapshot")


def test_refusal_at_button(page, folder):
    # The driver refuses preset 2 (its own rule): the refusal shows at that button.
    select_device(page, "1")
    button = page.find('[data-preset="2"]')
    button.click()
    page.wait_for(lambda: "refused" in button.get_attribute("class")
                  and page.find_all(f'.refusal-note[data-for="{button.get_attribute("id")}"]'),
                  "the driver's refusal of goto 2 shows at its button")
    note = page.find(f'.refusal-note[data-for="{button.get_attribute("id")}"]')
    check("driverRefused" in note.text and note.is_displayed(), f"the note says why: {note.text!r}")
    check(abs(note.rect["y"] - (button.rect["y"] + button.rect["height"])) < 12
          and abs(note.rect["x"] - button.rect["x"]) < 12, "the note sits under the button")
    others = [n for n in page.find_all(".refusal-note") if n.get_attribute("data-for") != button.get_attribute("id")]
    check(not others, "no other control shows a refusal")
    screenshot(page.browser, folder, "refusal")
    note.click()
    check("refused" not in button.get_attribute("class") and not page.find_all(".refusal-note"), "a click dismisses it")


def test_notice_goes_with_its_fault(page, devices, folder):
    # Device 2's link goes down and comes back: the notice says so, then goes.
    position = devices["position"]
    port = position.port
    position.end()
    status = page.find("#status")
    page.wait_for(lambda: status.is_displayed() and "device 2" in status.text and "down" in status.text,
                  "a link that went down is told")
    screenshot(page.browser, folder, "link_down")
    devices["position"] = ReportingDevice(devices["ptzdevice"], port, args=["--moves", "position"])
    page.wait_for(lambda: not page.find("#status").is_displayed(), "and the notice goes once the link is back")


def test_restart(page, serve, restart, folder):
    serve.end()
    restarted = restart(serve.port)
    page.wait_for(lambda: page.find("#restarted").is_displayed()
                  and page.find("#stream").get_attribute("data-state") == "restarted",
                  "a page open across a restart of serve says the server restarted")
    check("reconnecting" not in page.find("#stream").text and not page.find("#status").is_displayed(),
          "and no longer says reconnecting, nor that the server does not answer")
    screenshot(page.browser, folder, "restarted")
    return restarted


def test_phone(browser, url, folder):
    browser.set_window_size(390, 844)
    page = Page(browser)
    load(page, url)
    select_device(page, "1")
    pad = page.find("#pad")
    height = browser.execute_script("return window.innerHeight")
    check(pad.is_displayed() and pad.rect["y"] + pad.rect["height"] <= height and page.find("#stop").rect["y"] < height,
          f"on a phone the pad and STOP are above the fold (pad ends at {pad.rect['y'] + pad.rect['height']}, fold {height})")
    screenshot(browser, folder, "phone")


def main():
    ptzhost, driver, ptzdevice = sys.argv[1:4]
    parser = argparse.ArgumentParser()
    parser.add_argument("--screenshots", default=".")
    options = parser.parse_args(sys.argv[4:])
    os.makedirs(options.screenshots, exist_ok=True)

    speed = ReportingDevice(ptzdevice)
    position = ReportingDevice(ptzdevice, args=["--moves", "position"])
    snapshots = Snapshots()
    devices = {"position": position, "ptzdevice": ptzdevice}  # the position device, as restarted
    servers = [Serve(ptzhost, driver, speed, position, snapshots.uri)]
    profiles = [tempfile.mkdtemp(prefix="console-panel-") for _ in range(2)]
    browsers = []
    try:
        url = servers[0].url
        browsers = [start_browser(profile) for profile in profiles]
        first, second = (Page(browser) for browser in browsers)
        test_presets_per_device(first, url, options.screenshots)
        test_state_after_reload(first, url, position, options.screenshots)
        test_second_page(first, second, url, options.screenshots)
        test_stop(first, url, speed, options.screenshots)
        test_gamepad(first, speed)
        test_home_and_snapshot(first, speed, snapshots, options.screenshots)
        test_refusal_at_button(first, options.screenshots)
        test_notice_goes_with_its_fault(first, devices, options.screenshots)
        position = devices["position"]

        def restart(port):
            servers.append(Serve(ptzhost, driver, speed, position, snapshots.uri, port))
            return servers[-1]
        restarted = test_restart(first, servers[0], restart, options.screenshots)
        test_phone(browsers[1], restarted.url, options.screenshots)
        errors = [e["message"] for b in browsers for e in b.get_log("browser")
                  if e["level"] == "SEVERE" and "401" not in e["message"] and "ERR_CONNECTION_REFUSED" not in e["message"]]
        check(not errors, f"no other errors in the browsers' consoles {errors}")
    finally:
        for browser in browsers:
            browser.quit()
        for serve in servers:
            serve.end()
        speed.end()
        position.end()
        devices["position"].end()
        snapshots.end()
        for profile in profiles:
            shutil.rmtree(profile, ignore_errors=True)
    print(f"{len(failures)} failed" if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

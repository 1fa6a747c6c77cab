#!/usr/bin/python3
"""The console's page in a real (headless) Chromium, against a running console.

    browser_test.py --url http://127.0.0.1:PORT/?token=T [--screenshot FILE] [--fault-aux INDEX]
    browser_test.py --serve PROGRAM [ARGS...] -- [--screenshot FILE] [--fault-aux INDEX]
    browser_test.py --console PTZHOST DRIVER PTZDEVICE [--moves speed|position] [--screenshot FILE]

With --console it starts the simulated device and `ptzhost serve` on the
driver with that device, runs the page's checks, and then checks what the
device did: a preset stored and recalled from the page, a drag on the pad
(speed), or the absolute controls that stay where they are put (position);
and the banner the page shows while serve's state file cannot be written.

With --serve it starts PROGRAM, takes the page's address from the first
"http://127.0.0.1:..." it prints, and ends it afterwards. What the page must
show is read from the console's own /api/driver, so the same checks hold for
any backend. --fault-aux names an aux function whose use makes the device
fail (to check the fault entry and its Reopen button). Exits 0 when every
check passed; each failure is printed.
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException, TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select, WebDriverWait

WAIT_S = 10
failures = []


def check(condition, what):
    print(("ok    " if condition else "FAIL  ") + what, flush=True)
    if not condition:
        failures.append(what)
    return condition


def loopback_only(url):
    host = urllib.parse.urlsplit(url).hostname
    if host not in ("127.0.0.1", "::1", "localhost"):
        sys.exit(f"browser_test.py: {host} is not a loopback address")


def read_api(url, path):
    parts = urllib.parse.urlsplit(url)
    token = urllib.parse.parse_qs(parts.query)["token"][0]
    request = urllib.request.Request(f"{parts.scheme}://{parts.netloc}{path}",
                                     headers={"Authorization": f"Bearer {token}"})
    with urllib.request.urlopen(request, timeout=WAIT_S) as response:
        return json.load(response)


def post_api(url, path, body):
    parts = urllib.parse.urlsplit(url)
    token = urllib.parse.parse_qs(parts.query)["token"][0]
    request = urllib.request.Request(f"{parts.scheme}://{parts.netloc}{path}", data=json.dumps(body).encode(),
                                     headers={"Authorization": f"Bearer {token}", "Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=WAIT_S) as response:
        return json.load(response)


def driver_description(url):
    return read_api(url, "/api/driver")


PRESET_PAGE = 50  # the grid's cells a page (console.js)

# A stored preset's name, with markup the page must show as text.
PRESET_NAME = "Porch <i>1</i>"


def start_browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}",
                 "--window-size=1280,1000"):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox cannot run as root
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = Service(shutil.which("chromedriver") or "/usr/bin/chromedriver")
    return webdriver.Chrome(service=service, options=options)


class Page:
    def __init__(self, browser):
        self.browser = browser

    def find(self, selector):
        return self.browser.find_element(By.CSS_SELECTOR, selector)

    def find_all(self, selector):
        return self.browser.find_elements(By.CSS_SELECTOR, selector)

    def log_texts(self, kind):
        return [e.text for e in self.find_all(f'#log li[data-type="{kind}"]')]

    def wait_for(self, condition, what):
        # The page redraws what it shows as events arrive: an element found a
        # moment ago may be gone, and the next look finds its successor.
        try:
            WebDriverWait(self.browser, WAIT_S, ignored_exceptions=(StaleElementReferenceException,)).until(
                lambda _: condition())
            return check(True, what)
        except TimeoutException:
            return check(False, what)

    def wait_for_call(self, pattern, what, after=0):
        regex = re.compile(pattern)
        return self.wait_for(lambda: any(regex.search(t) for t in self.log_texts("call")[after:]), what)

    def calls(self):
        return len(self.log_texts("call"))


def release_focus(browser):
    """Keys go to the page, not a field: what has the focus lets it go (a
    click into the page could land on any of its controls)."""
    browser.execute_script("if (document.activeElement) document.activeElement.blur()")


def moves_since(page, start):
    found = []
    for text in page.log_texts("call")[start:]:
        match = re.search(r"pddll_movePtz\(handle, (-?\d+), (-?\d+), (-?\d+)\)", text)
        if match:
            found.append(tuple(int(v) for v in match.groups()))
    return found


def test_page(browser, url, description, fault_aux, moves="speed"):
    page = Page(browser)
    caps = description["capabilities"]
    browser.get(url)
    page.wait_for(lambda: page.find("body").get_attribute("data-ready") == "true", "the page loads")
    page.wait_for(lambda: page.find("#stream").get_attribute("data-state") == "open", "the event stream opens")

    # What the driver describes, as text.
    models = [li.text for li in page.find_all("#models li")]
    check(models == description["models"], f"the models are listed: {models}")
    check(all(not li.find_elements(By.XPATH, "./*") for li in page.find_all("#models li")),
          "model names are shown as text, never as markup")
    if description.get("icon"):
        check(browser.execute_script("return document.getElementById('icon').naturalWidth") > 0, "the icon is drawn")
    check(len(page.find_all("#device option")) >= 1, "the device picker lists the devices")
    check(page.find("#device-state [data-link]") is not None, "the device's link state is shown")
    first = read_api(url, "/api/devices")[0]
    shown = page.find("#device-state [data-model]").text
    check(shown == first["model"] and first["model"] in page.find("#device option").text,
          f"the device's model is shown ({shown!r}, {first['model']!r})")

    # Presets: the advertised range; go to and store (after confirmation).
    presets = caps.get("presets")
    if presets:
        cells = [int(b.get_attribute("data-preset")) for b in page.find_all("[data-preset]")]
        # One page of the range at a time, however many presets the driver claims.
        check(cells == list(range(presets["first"], min(presets["last"], presets["first"] + PRESET_PAGE - 1) + 1)),
              f"preset buttons for the first page of {presets['first']}-{presets['last']}")
        if presets["last"] - presets["first"] + 1 > PRESET_PAGE:
            # A range beyond one page: the pager reaches the next, the number field any preset.
            page.find("#preset-next").click()
            cells = [int(b.get_attribute("data-preset")) for b in page.find_all("[data-preset]")]
            check(cells == list(range(presets["first"] + PRESET_PAGE,
                                      min(presets["last"], presets["first"] + 2 * PRESET_PAGE - 1) + 1)),
                  f"the next page shows the next {PRESET_PAGE} presets ({cells[:1]}…{cells[-1:]})")
            page.find("#preset-previous").click()
            start = page.calls()
            page.find("#preset-number").send_keys(str(presets["last"]))
            page.find("#preset-go").click()
            page.wait_for_call(rf"pddll_execute\(handle, 102, {presets['last']}\)",
                               f"the number field goes to preset {presets['last']}, beyond the page shown", start)
        n = min(presets["first"] + 4, presets["last"])
        start = page.calls()
        page.find(f'[data-preset="{n}"]').click()
        page.wait_for_call(rf"pddll_execute\(handle, 102, {n}\)", f"preset {n} goes to", start)
        # Its outcome shows in the log, tied to the command by its id.
        page.wait_for(lambda: any(e.find_element(By.CSS_SELECTOR, ".what").text == f"goto {n}"
                                  and re.fullmatch(r"\d+", e.get_attribute("data-command"))
                                  and f"#{e.get_attribute('data-command')} goto {n} called" in e.text
                                  for e in page.find_all('#log li[data-type="outcome"][data-outcome="called"]')),
                      f"the outcome of goto {n} shows as called, with the command's id")
        page.find(f'[data-store="{n}"]').click()
        browser.switch_to.alert.dismiss()
        time.sleep(0.3)
        check(not any(re.search(r", 103, ", t) for t in page.log_texts("call")[start:]),
              "a store that is not confirmed sends nothing")
        page.find(f'[data-store="{n}"]').click()
        alert = browser.switch_to.alert
        check(str(n) in alert.text, f"store asks for confirmation and a name: {alert.text!r}")
        alert.send_keys(PRESET_NAME)
        alert.accept()
        page.wait_for_call(rf"pddll_execute\(handle, 103, {n}\)", f"preset {n} is stored", start)
        page.wait_for(lambda: page.find(f'[data-preset-name="{n}"]').text == PRESET_NAME
                      and page.find(f'#stored-presets [data-stored="{n}"] .name').text == PRESET_NAME,
                      f"the named store shows its name {PRESET_NAME!r} in the grid and the stored list")
        check(not page.find_all(f'[data-preset-name="{n}"] *, #stored-presets [data-stored="{n}"] .name *'),
              "a preset's name is shown as text, never as markup")
        check({"number": n, "name": PRESET_NAME} in [{"number": p["number"], "name": p["name"]}
                                                     for p in read_api(url, "/api/devices")[0]["presets"]],
              "the device lists the preset under its name")
        if presets["first"] <= 2 <= presets["last"]:
            page.find('[data-preset="2"]').click()
            page.wait_for(lambda: any(e.find_element(By.CSS_SELECTOR, ".what").text == "goto 2" and "driverRefused" in e.text
                                      for e in page.find_all('#log li[data-type="outcome"][data-outcome="refused"]')),
                          "a preset the driver refuses shows as refused, with the driver's reason")

    # Auxiliary functions by name.
    for aux in caps.get("aux", []):
        if aux["index"] == fault_aux:
            continue
        button = page.find(f'[data-aux="{aux["index"]}"]')
        check(button.text == aux["name"], f"aux button {aux['name']}")
        start = page.calls()
        button.click()
        page.wait_for_call(rf"pddll_execute\(handle, 104, {aux['index']}\)", f"aux {aux['name']} runs", start)

    if moves == "speed":
        # The pad: moves at a steady rate while held, then one stop.
        pad = page.find("#pad")
        start = page.calls()
        ActionChains(browser).move_to_element(pad).click_and_hold().move_by_offset(60, -45).pause(0.6).release().perform()
        page.wait_for(lambda: moves_since(page, start)[-1:] == [(0, 0, 0)], "releasing the pad stops")
        moves = moves_since(page, start)
        held = [m for m in moves if m != (0, 0, 0)]
        check(len(held) >= 3, f"moves repeat while the pad is held ({len(held)} sent)")
        check(any(p > 0 and t > 0 for p, t, _ in held), "dragging right and up pans right and tilts up")

        start = page.calls()
        zoom = page.find("#zoom")
        ActionChains(browser).move_to_element(zoom).click_and_hold().move_by_offset(60, 0).pause(0.3).release().perform()
        page.wait_for(lambda: moves_since(page, start)[-1:] == [(0, 0, 0)], "letting the zoom slider go stops")
        check(any(z > 0 for _, _, z in moves_since(page, start)), "the zoom slider zooms")

        # Keys: arrows while held, then a stop; a digit goes to a preset.
        release_focus(page.browser)
        start = page.calls()
        ActionChains(browser).key_down(Keys.ARROW_LEFT).pause(0.3).key_up(Keys.ARROW_LEFT).perform()
        page.wait_for(lambda: moves_since(page, start)[-1:] == [(0, 0, 0)], "letting an arrow key go stops")
        check(any(p < 0 for p, _, _ in moves_since(page, start)), "the left arrow pans left")
    else:
        # Position mode: an arrow steps the position; nothing follows on release.
        release_focus(page.browser)
        start = page.calls()
        ActionChains(browser).key_down(Keys.ARROW_LEFT).key_up(Keys.ARROW_LEFT).perform()
        page.wait_for(lambda: moves_since(page, start)[-1:] == [(-5, 0, 0)], "the left arrow steps pan to -5")
        time.sleep(0.4)
        check(moves_since(page, start) == [(-5, 0, 0)], f"and sends no stop ({moves_since(page, start)})")
    if presets and presets["first"] <= 3 <= presets["last"]:
        start = page.calls()
        ActionChains(browser).send_keys("3").perform()
        page.wait_for_call(r"pddll_execute\(handle, 102, 3\)", "key 3 goes to preset 3", start)

    # Parameters: defaults shown, each change sent, a correction shown.
    for parameter in caps.get("parameters", []):
        field = page.find(f'[data-parameter="{parameter["name"]}"]')
        check(field.get_attribute("value") == parameter["default"], f"parameter {parameter['name']} shows its default")
    names = [p["name"] for p in caps.get("parameters", [])]
    # A field sends when the user is done with it (Enter, or leaving it), not on each keystroke.
    for name in names[:1]:
        field = page.find(f'[data-parameter="{name}"]')
        start = page.calls()
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys("1")
        field.send_keys("2")
        time.sleep(0.5)
        check(not any(f'"{name}"' in t for t in page.log_texts("call")[start:]),
              f"typing into {name} sends nothing before Enter")
        field.send_keys(Keys.ENTER)
        page.wait_for_call(rf'pddll_handleEvent\(handle, "{re.escape(name)}", "12"\)', f"Enter in {name} sends 12", start)
        time.sleep(0.3)
        sent = [t for t in page.log_texts("call")[start:] if f'"{name}"' in t]
        check(len(sent) == 1, f"{name} was sent once, whole ({sent})")
    for name in names:
        field = page.find(f'[data-parameter="{name}"]')
        start = page.calls()
        # Selected and typed over, as a user does (clearing it would send a change of its own).
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys("9" if name == "address" else "3", Keys.TAB)
        page.wait_for_call(rf'pddll_handleEvent\(handle, "{re.escape(name)}", "{"9" if name == "address" else "3"}"\)',
                           f"a change of {name} is sent", start)
    if "address" in names:
        field = page.find('[data-parameter="address"]')
        page.wait_for(lambda: field.get_attribute("value") == "5" and "corrected" in field.get_attribute("class"),
                      "the driver's correction of address 9 to 5 shows in the field")

    # Custom controls at their positions (drawn at data-scale px per unit),
    # with their labels or ids, none covering another.
    scale = int(page.find("#controls").get_attribute("data-scale"))
    boxes = []
    for control in caps.get("controls", []):
        node = page.find(f'[data-control="{control["id"]}"]')
        caption = control["label"] if control["label"] is not None else control["id"]
        left, top = (browser.execute_script(f"return arguments[0].style.{p}", node) for p in ("left", "top"))
        check((node.get_attribute("data-x"), node.get_attribute("data-y")) == (str(control["x"]), str(control["y"]))
              and (left, top) == (f"{control['x'] * scale}px", f"{control['y'] * scale}px"),
              f"control {control['id']} sits at {control['x']},{control['y']} ({left},{top})")
        boxes.append((control["id"], node.rect))
        start = page.calls()
        if control["type"] == "button":
            check(node.text == caption, f"button {control['id']} reads {caption!r}")
            node.click()
            page.wait_for_call(rf'pddll_handleEvent\(handle, "{re.escape(control["id"])}", "1"\)',
                               f"button {control['id']} sends its event", start)
        elif control["type"] == "textbox":
            check(node.get_attribute("placeholder") == caption, f"text box {control['id']} reads {caption!r}")
            node.send_keys("abc", Keys.TAB)
            page.wait_for_call(rf'pddll_handleEvent\(handle, "{re.escape(control["id"])}", "abc"\)',
                               f"text box {control['id']} sends its text", start)
        elif control["type"] == "combobox":
            select = Select(node)
            texts = [o.text for o in select.options][1:]
            check(texts == [c["text"] for c in control["choices"]], f"combo box {control['id']} offers {texts}")
            if control["choices"]:
                choice = control["choices"][-1]
                select.select_by_value(choice["key"])
                page.wait_for_call(rf'pddll_handleEvent\(handle, "{re.escape(control["id"])}", "{re.escape(choice["key"])}"\)',
                                   f"combo box {control['id']} sends the key of {choice['text']}", start)

    def overlap(a, b):
        return (a["x"] < b["x"] + b["width"] and b["x"] < a["x"] + a["width"] and
                a["y"] < b["y"] + b["height"] and b["y"] < a["y"] + a["height"])
    covered = [(i, j) for n, (i, a) in enumerate(boxes) for j, b in boxes[n + 1:] if overlap(a, b)]
    check(not covered, f"no control covers another {covered}")

    # The log: callbacks with bytes in hex and as text.
    callbacks = page.log_texts("callback")
    check(any(re.search(r"([0-9A-F]{2} )+[0-9A-F]{2}", t) for t in callbacks), "callbacks show their bytes in hex")

    if fault_aux is not None:
        page.find(f'[data-aux="{fault_aux}"]').click()
        page.wait_for(lambda: page.find_all('#log li[data-type="fault"] [data-reopen]'), "a fault shows with Reopen")
        page.wait_for(lambda: page.find("#device-state [data-driver]").get_attribute("data-driver") == "failed",
                      "the device shows its driver failed")
        page.wait_for(lambda: any("notOpen" in n.text for n in page.find_all(".refusal-note")),
                      "the command that found the driver failed shows its refusal at its button")
        page.find_all('#log li[data-type="fault"] [data-reopen]')[-1].click()
        page.wait_for(lambda: page.find("#device-state [data-driver]").get_attribute("data-driver") == "open",
                      "Reopen opens the driver again")
        # What was refused while the driver had failed is told no longer.
        page.wait_for(lambda: not page.find_all(".refusal-note") or all("notOpen" not in n.text for n in page.find_all(".refusal-note")),
                      "a refusal for a device not open goes once it is open again")

    browser.execute_script("document.getElementById('log').scrollTop = 1e9")
    errors = [e["message"] for e in browser.get_log("browser") if e["level"] == "SEVERE"]
    check(not errors, f"no errors in the browser's console {errors}")


def device_position(session):
    commands = session.device_commands()
    return tuple(round(commands[-1][axis], 1) for axis in ("pan", "tilt", "zoom")) if commands else None


def test_device(browser, session):
    """What the simulated device did for the page (it reads moves as speeds)."""
    page = Page(browser)
    pad = page.find("#pad")

    def drag(dx, dy):
        before = len(session.device_commands())
        ActionChains(browser).move_to_element(pad).click_and_hold().move_by_offset(dx, dy).pause(0.5).release().perform()
        # The device has taken the stop: the pad is released and it stands.
        return session.wait_device(lambda c: len(c) > before and c[-1]["command"] == "move"
                                   and c[-1]["args"] == [0, 0, 0])

    start = device_position(session)
    check(drag(60, -45) is not None and device_position(session) != start,
          f"a drag on the pad moves the device (from {start} to {device_position(session)})")
    stored = device_position(session)
    page.find('[data-store="5"]').click()
    browser.switch_to.alert.accept()
    check(session.wait_device(lambda c: c[-1]["command"] == "store" and 5 in c[-1]["presets"]) is not None,
          f"the device stores preset 5 at {stored}")
    drag(-80, 30)
    check(device_position(session) != stored, f"a second drag moves it elsewhere ({device_position(session)})")
    log_start = len(page.log_texts("callback"))
    page.find('[data-preset="5"]').click()
    page.wait_for(lambda: any("67 6F 74 6F 2D 20 20 35 00" in t for t in page.log_texts("callback")[log_start:]),
                  "preset 5's bytes 67 6F 74 6F 2D 20 20 35 00 show in the log")
    recalled = session.wait_device(lambda c: c[-1]["command"] == "goto" and c[-1]["args"] == [5])
    check(recalled is not None and device_position(session) == stored,
          f"the device is back at the stored position {stored} ({device_position(session)})")


def set_axis(browser, page, axis, value):
    """Puts an absolute control at `value`, as a user leaves it there."""
    browser.execute_script("arguments[0].value = arguments[1]; arguments[0].dispatchEvent(new Event('input'))",
                           page.find(f"#position-{axis}"), str(value))


def test_device_positions(browser, session):
    """What the simulated device did for the page when it reads moves as positions."""
    page = Page(browser)
    check(page.find("#move-panel").get_attribute("data-moves") == "position", "the page shows position mode")
    check(page.find("#position-controls").is_displayed() and not page.find("#pad").is_displayed(),
          "absolute pan, tilt and zoom controls show instead of the speed pad")
    for axis, value in (("pan", 40), ("tilt", -20), ("zoom", 60)):
        set_axis(browser, page, axis, value)
    check(session.wait_device(lambda c: c and (c[-1]["pan"], c[-1]["tilt"], c[-1]["zoom"]) == (40, -20, 60))
          is not None, f"the device goes to pan 40 tilt -20 zoom 60 ({device_position(session)})")
    # A real drag on the zoom control, let go: it stays, and no stop follows.
    zoom = page.find("#position-zoom")
    ActionChains(browser).click_and_hold(zoom).move_by_offset(zoom.size["width"] // 4, 0).pause(0.2).release().perform()
    put = int(zoom.get_attribute("value"))
    check(session.wait_device(lambda c: c and c[-1]["zoom"] == put) is not None,
          f"the zoom control left at {put} moves the device there ({device_position(session)})")
    before = len(session.device_commands())
    time.sleep(0.6)
    after = session.device_commands()[before:]
    check(not any(c["command"] == "move" for c in after), f"letting go sends nothing ({after})")
    check(device_position(session) == (40, -20, put) and int(zoom.get_attribute("value")) == put
          and page.find("#position-pan").get_attribute("value") == "40",
          f"the device and the controls stay where they were put ({device_position(session)})")
    page.find('[data-store="5"]').click()
    browser.switch_to.alert.accept()
    check(session.wait_device(lambda c: c[-1]["command"] == "store" and 5 in c[-1]["presets"]) is not None,
          "the device stores preset 5 there")
    set_axis(browser, page, "pan", -100)
    check(session.wait_device(lambda c: c and c[-1]["pan"] == -100) is not None, "pan -100 reaches the device")
    page.find('[data-preset="5"]').click()
    check(session.wait_device(lambda c: c[-1]["command"] == "goto" and c[-1]["args"] == [5]) is not None
          and device_position(session) == (40, -20, put), f"preset 5 brings it back ({device_position(session)})")


def test_kept_state_banner(browser, url, folder):
    """The page shows a banner while the state file cannot be written, and takes it away once a write succeeds."""
    page = Page(browser)
    banner = page.find("#kept-state")
    check(not banner.is_displayed(), "no state banner while the state is kept")
    shutil.rmtree(folder)  # no temporary file can be made beside the state file now
    post_api(url, "/api/devices/1/command", {"kind": "store", "preset": 6, "name": "kept?", "wait": True})
    page.wait_for(lambda: banner.is_displayed() and "serve.state" in banner.text,
                  "a banner names the state file while its writes fail")
    browser.refresh()  # a page loaded meanwhile shows it too, from GET /api/state
    page.wait_for(lambda: page.find("#kept-state").is_displayed(), "the banner is there for a page loaded during the fault")
    os.mkdir(folder, 0o700)
    page.wait_for(lambda: not page.find("#kept-state").is_displayed(), "the banner goes once a write succeeds")


def main():
    arguments = sys.argv[1:]
    serve = None
    console = None
    if arguments[:1] == ["--console"]:
        console, arguments = arguments[1:4], arguments[4:]
    if arguments[:1] == ["--serve"]:
        end = arguments.index("--") if "--" in arguments else len(arguments)
        serve, arguments = arguments[1:end], arguments[end + 1:]
    parser = argparse.ArgumentParser()
    parser.add_argument("--url")
    parser.add_argument("--screenshot", default="console.png")
    parser.add_argument("--fault-aux", type=int)
    parser.add_argument("--moves", choices=("speed", "position"), default="speed")
    options = parser.parse_args(arguments)

    server = None
    session = None
    profile = tempfile.mkdtemp(prefix="console-browser-")
    state_place = tempfile.mkdtemp(prefix="console-state-")
    browser = None
    try:
        url = options.url
        kept = os.path.join(state_place, "kept")  # the state file's folder, taken away during the banner's test
        if console:
            from console_session import ConsoleSession
            os.mkdir(kept, 0o700)
            session = ConsoleSession(*console, device_args=["--moves", options.moves],
                                     serve_args=["--moves", options.moves, "--state", os.path.join(kept, "serve.state")]
                                     ).__enter__()
            url = session.url
        if serve:
            server = subprocess.Popen(serve, stdout=subprocess.PIPE, text=True)
            deadline = time.monotonic() + WAIT_S
            while url is None and time.monotonic() < deadline:
                line = server.stdout.readline()
                if not line:
                    break
                found = re.search(r"http://127\.0\.0\.1:\d+/\?token=[0-9a-f]+", line)
                url = found.group(0) if found else None
        if not url:
            sys.exit("browser_test.py: no console address (--url, or --serve a program that prints one)")
        loopback_only(url)
        description = driver_description(url)
        browser = start_browser(profile)
        test_page(browser, url, description, options.fault_aux, options.moves)
        if session and options.moves == "position":
            test_device_positions(browser, session)
        elif session:
            test_device(browser, session)
        if session:
            test_kept_state_banner(browser, url, kept)
        browser.save_screenshot(options.screenshot)
        print(f"screenshot: {options.screenshot}")
    finally:
        if browser:
            browser.quit()
        if server:
            server.terminate()
            server.wait(timeout=WAIT_S)
        if session:
            session.__exit__(None, None, None)
        shutil.rmtree(profile, ignore_errors=True)
        shutil.rmtree(state_place, ignore_errors=True)
    print(f"{len(failures)} failed" if failures else "all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

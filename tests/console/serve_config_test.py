#!/usr/bin/python3
"""ptzhost serve --config: 50 heads, each with its name, model, moves,
stream, snapshot, video and home preset, written as a TOML file, serve the
same devices (/api/devices) and the same ONVIF profiles and stream URIs
(GetProfiles, GetStreamUri) as the same written as flags; the flags given
beside the file override it; a file that is wrong is named with its line
and column; one that holds credentials and others may read is warned of.
Everything on 127.0.0.1, every wait bounded.

    serve_config_test.py PTZHOST DRIVER PTZDEVICE EXAMPLE_CONFIG
"""
import base64
import datetime
import hashlib
import http.client
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import console_session

PTZHOST, DRIVER, PTZDEVICE, EXAMPLE = sys.argv[1:5]
del sys.argv[1:5]
WAIT_S = 10
HEADS = 50
USER, PASSWORD = "operator", "correct horse"


def heads(ports):
    """Each head as both forms say it: a dict of its keys."""
    out = []
    for index, port in enumerate(ports):
        head = {"uri": f"tcp:127.0.0.1:{port}", "name": f"Head {index + 1} \"stage\"",
                "moves": "position" if index % 3 == 0 else "speed",
                "stream": f"rtsp://cam:secret@127.0.0.1:554/head{index + 1}"}
        if index % 2 == 0:
            head["model"] = "Dll-Model2"
            head["snapshot"] = f"http://127.0.0.1/snap/{index + 1}.jpg"
        if index % 5 == 0:
            head["video"] = "1280x720@30"
            head["home-preset"] = 1 + index % 22
        out.append(head)
    return out


def as_flags(devices):
    flags = []
    for head in devices:
        flags += ["--device", head["uri"], "--name", head["name"], "--moves", head["moves"]]
        if "model" in head:
            flags += ["--model", head["model"]]
        flags += ["--stream", head["stream"]]
        for key in ("snapshot", "video", "home-preset"):
            if key in head:
                flags += ["--" + key, str(head[key])]
    return flags


def toml_text(value):
    return str(value) if isinstance(value, int) else json.dumps(value)  # a JSON string is a TOML basic string


def as_toml(devices, top):
    lines = [f"{key} = {toml_text(value)}" for key, value in top.items() if not isinstance(value, dict)]
    for table, keys in ((k, v) for k, v in top.items() if isinstance(v, dict)):
        lines += ["", f"[{table}]"] + [f"{key} = {toml_text(value)}" for key, value in keys.items()]
    for head in devices:
        lines += ["", "[[device]]"] + [f"{key} = {toml_text(value)}" for key, value in head.items()]
    return "\n".join(lines) + "\n"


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


class Serve:
    """ptzhost serve with these arguments: the console's host and token, the ONVIF port, what it said on stderr."""

    def __init__(self, arguments):
        self.process = subprocess.Popen([PTZHOST, "serve", *arguments], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        self.console = self.onvif = None
        # Read on a thread of its own: a buffered pipe and select() disagree on what is left to read.
        printed = []
        threading.Thread(target=lambda: printed.extend(self.process.stdout), daemon=True).start()
        deadline = time.monotonic() + WAIT_S
        while (self.console is None or self.onvif is None) and time.monotonic() < deadline:
            time.sleep(0.02)
            for line in list(printed):
                console = re.search(r"http://(127\.0\.0\.1:\d+)/\?token=([0-9a-f]+)", line)
                self.console = console.groups() if console else self.console
                onvif = re.search(r"ONVIF device service at http://127\.0\.0\.1:(\d+)/", line)
                self.onvif = int(onvif.group(1)) if onvif else self.onvif
        if self.console is None or self.onvif is None:
            self.process.kill()
            said = self.process.stderr.read()
            self.close()
            raise RuntimeError("ptzhost serve did not print both addresses: " + said)

    def devices(self):
        host, token = self.console
        connection = http.client.HTTPConnection(host, timeout=WAIT_S)
        connection.request("GET", "/api/devices", headers={"Host": host, "Authorization": f"Bearer {token}"})
        return json.loads(connection.getresponse().read())

    def settled_devices(self):
        """/api/devices once every device is connected with its driver open."""
        deadline = time.monotonic() + WAIT_S
        devices = self.devices()
        while time.monotonic() < deadline and any(d["link"] != "connected" or d["driver"] != "open" for d in devices):
            time.sleep(0.05)
            devices = self.devices()
        return devices

    def media(self, body):
        connection = http.client.HTTPConnection("127.0.0.1", self.onvif, timeout=WAIT_S)
        request = ('<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" '
                   'xmlns:trt="http://www.onvif.org/ver10/media/wsdl" xmlns:tt="http://www.onvif.org/ver10/schema">'
                   f'{security()}<s:Body>{body}</s:Body></s:Envelope>')
        connection.request("POST", "/onvif/media_service", body=request.encode(),
                           headers={"Content-Type": "application/soap+xml; charset=utf-8"})
        response = connection.getresponse()
        return response.status, response.read().decode()

    def close(self):
        console_session.end_process(self.process)
        self.process.stderr.close()


def stream_uri(profile):
    return ('<trt:GetStreamUri><trt:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream><tt:Transport><tt:Protocol>RTSP'
            f'</tt:Protocol></tt:Transport></trt:StreamSetup><trt:ProfileToken>{profile}</trt:ProfileToken></trt:GetStreamUri>')


class ServeConfig(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.users = os.path.join(cls.folder.name, "users")
        with open(os.open(cls.users, os.O_WRONLY | os.O_CREAT, 0o600), "w") as written:
            written.write(f"{USER}:{PASSWORD}\n")
        cls.devices = [console_session.start_device(PTZDEVICE)[0:2] for _ in range(HEADS)]
        cls.heads = heads([port for _, port in cls.devices])

    @classmethod
    def tearDownClass(cls):
        for process, _ in cls.devices:
            process.terminate()
            process.wait(timeout=WAIT_S)
            process.stdout.close()
        cls.folder.cleanup()

    def write(self, name, text, mode=0o600):
        path = os.path.join(self.folder.name, name)
        with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode), "w") as written:
            written.write(text)
        os.chmod(path, mode)
        return path

    def served(self, arguments):
        """What one serve shows: its devices, GetProfiles' answer and each profile's GetStreamUri answer."""
        serve = Serve(arguments)
        try:
            devices = serve.settled_devices()
            status, profiles = serve.media("<trt:GetProfiles/>")
            self.assertEqual(status, 200, profiles)
            tokens = re.findall(r'<trt:Profiles[^>]*token="([^"]+)"', profiles)
            streams = {}
            for token in tokens:
                status, answer = serve.media(stream_uri(token))
                self.assertEqual(status, 200, answer)
                streams[token] = answer
            return devices, profiles, tokens, streams, serve.process
        finally:
            serve.close()

    def test_fifty_heads_from_the_file_are_the_same_as_from_flags(self):
        common = ["--listen", "127.0.0.1:0", "--onvif", "127.0.0.1:0", "--onvif-user-file", self.users]
        by_flags = self.served([DRIVER, *common, *as_flags(self.heads)])
        config = self.write("studio.toml", as_toml(self.heads, {
            "driver": DRIVER, "listen": "127.0.0.1:0", "onvif": {"listen": "127.0.0.1:0", "user-file": self.users}}))
        by_file = self.served(["--config", config])
        devices, profiles, tokens, streams, _ = by_file
        self.assertEqual(len(devices), HEADS)
        self.assertEqual(devices, by_flags[0], "the devices differ")
        self.assertEqual([d["name"] for d in devices], [h["name"] for h in self.heads])
        self.assertEqual([d["model"] for d in devices], [h.get("model", "Dll_Model1") for h in self.heads])
        self.assertEqual([d["moves"] for d in devices], [h["moves"] for h in self.heads])
        self.assertEqual(len(tokens), HEADS)
        self.assertEqual(profiles, by_flags[1], "GetProfiles differs")
        self.assertEqual(streams, by_flags[3], "GetStreamUri differs")
        for head, token in zip(self.heads, tokens):
            self.assertIn(head["stream"], streams[token])
        self.assertTrue("<tt:Width>1280</tt:Width>" in profiles, "a video size given was not served")

    def test_flags_override_the_file(self):
        config = self.write("override.toml", as_toml(self.heads[:3], {
            "driver": "/nonexistent/driver.so", "listen": "127.0.0.1:1", "onvif": {"listen": "127.0.0.1:1", "user-file": self.users}}))
        serve = Serve([DRIVER, "--config", config, "--listen", "127.0.0.1:0", "--onvif", "127.0.0.1:0"])
        try:
            self.assertEqual([d["uri"] for d in serve.settled_devices()], [h["uri"] for h in self.heads[:3]])
        finally:
            serve.close()
        # The flags' devices take the place of the file's.
        serve = Serve(["--config", config, DRIVER, "--listen", "127.0.0.1:0", "--onvif", "127.0.0.1:0",
                       "--device", self.heads[7]["uri"], "--name", "only"])
        try:
            self.assertEqual([(d["uri"], d["name"]) for d in serve.settled_devices()], [(self.heads[7]["uri"], "only")])
        finally:
            serve.close()

    def test_a_wrong_file_is_named_with_its_line(self):
        cases = [
            ("a key no option has", 'driver = "x"\nlisten = "127.0.0.1:0"\nlisten-on = "x"\n', ":3:1:", "listen-on"),
            ("a value of the wrong type", 'driver = "x"\n\nqueue = "many"\n', ":3:9:", "queue takes a whole number"),
            ("not TOML", 'driver = "x"\n[[device]\n', ":2:", ""),
            ("a device without its uri", 'driver = "x"\n[[device]]\nuri = "tcp:127.0.0.1:1"\n\n[[device]]\nname = "b"\n',
             ":5:1:", "has no uri"),
            ("a key no device has", '[[device]]\nuri = "tcp:127.0.0.1:1"\ncolour = "red"\n', ":3:1:", "colour"),
            ("moves of neither kind", '[[device]]\nuri = "tcp:127.0.0.1:1"\nmoves = "fast"\n', ":3:9:", "speed"),
        ]
        for name, text, where, what in cases:
            with self.subTest(name):
                path = self.write("wrong.toml", text)
                ended = subprocess.run([PTZHOST, "serve", "--config", path], capture_output=True, text=True, timeout=WAIT_S)
                self.assertEqual(ended.returncode, 2, ended.stderr)
                self.assertIn(path + where, ended.stderr)
                self.assertIn(what, ended.stderr)

    def test_credentials_in_a_file_others_may_read_are_warned_of(self):
        text = as_toml(self.heads[:1], {"driver": DRIVER, "onvif": {"listen": "127.0.0.1:0", "user-file": self.users}})
        for mode, warned in ((0o644, True), (0o640, True), (0o600, False)):
            with self.subTest(mode=oct(mode)):
                path = self.write("creds.toml", text, mode)
                # Said as the file is read, before anything starts (the address then ends this one).
                ended = subprocess.run([PTZHOST, "serve", "--config", path, "--listen", "not-an-address"],
                                       capture_output=True, text=True, timeout=WAIT_S)
                self.assertEqual(ended.returncode, 2, ended.stderr)
                self.assertEqual(f"chmod 600 {path}" in ended.stderr, warned, ended.stderr)
                self.assertNotIn("secret", ended.stderr, "the credentials were shown")

    def test_the_shipped_example_reads(self):
        # Read whole (its devices are not there): the first thing refused is the address given after it.
        ended = subprocess.run([PTZHOST, "serve", "--config", EXAMPLE, "--listen", "not-an-address"],
                               capture_output=True, text=True, timeout=WAIT_S)
        self.assertEqual(ended.returncode, 2, ended.stderr)
        self.assertIn("--listen takes ADDRESS:PORT", ended.stderr)
        self.assertNotIn(EXAMPLE + ":", ended.stderr, "the example has an error")


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/python3
"""The console's OpenAPI document (/api/openapi.json) held to the routes of a
real `ptzhost serve` on our driver with the simulated device on loopback:
it is OpenAPI 3; every documented path and method answers as documented,
with bodies its schemas accept; a method it does not list is 405 and an
/api/ path it does not list 404; every status it documents for the command
route is one a request can be answered with; the bodies it gives as
examples, the answers and the events fit its schemas, and bodies its schemas
refuse are refused.

    openapi_test.py PTZHOST DRIVER PTZDEVICE
"""
import copy
import http.client
import json
import os
import re
import shutil
import socket
import sys
import tempfile
import time
import unittest

import jsonschema

from console_session import ConsoleSession, EventLog

PTZHOST, DRIVER, PTZDEVICE, CRASHING = sys.argv[1:5]
del sys.argv[1:5]

WAIT_S = 10
METHODS = ("GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS")


def json_schema(document, schema):
    """An OpenAPI 3.0 schema as a JSON Schema that resolves the document's
    #/components refs: `nullable` becomes a null type, the rest is JSON Schema."""
    def convert(node):
        if isinstance(node, dict):
            node = {key: convert(value) for key, value in node.items() if key != "discriminator"}
            if node.pop("nullable", False) and "type" in node:
                node["type"] = [node["type"], "null"]
                if "enum" in node:
                    node["enum"] = node["enum"] + [None]
            return node
        if isinstance(node, list):
            return [convert(item) for item in node]
        return node
    root = convert(copy.deepcopy(schema))
    root["components"] = convert(copy.deepcopy(document["components"]))
    return jsonschema.Draft7Validator(root)


def node_ref(ref):
    return ref.lstrip("#/").split("/")


def deref(document, node):
    """The object a {"$ref": "#/..."} names (followed until it is no ref)."""
    while isinstance(node, dict) and "$ref" in node:
        target = document
        for part in node_ref(node["$ref"]):
            target = target[part]
        node = target
    return node


class Client:
    def __init__(self, session):
        self.session = session
        self.host = session.base.split("//")[1]

    def request(self, method, path, body=None, headers=None, token=True, connection=None):
        """(status, headers, parsed JSON or raw bytes)."""
        own = connection is None
        connection = connection or http.client.HTTPConnection(self.host, timeout=WAIT_S)
        sent = {"Host": self.host}
        if token:
            sent["Authorization"] = f"Bearer {self.session.token}"
        if body is not None:
            sent["Content-Type"] = "application/json"
            if not isinstance(body, bytes):
                body = json.dumps(body).encode()
        sent.update(headers or {})
        connection.request(method, path, body=body, headers=sent)
        response = connection.getresponse()
        data = response.read()
        if own:
            connection.close()
        try:
            parsed = json.loads(data)
        except ValueError:
            parsed = data
        return response.status, response, parsed

    def raw(self, data, wait=WAIT_S):
        """Sends `data` as it is and reads what comes back until the server closes: (status, body)."""
        host, port = self.host.rsplit(":", 1)
        with socket.create_connection((host, int(port)), timeout=wait) as sock:
            sock.sendall(data)
            answer = b""
            try:
                while chunk := sock.recv(65536):
                    answer += chunk
            except (ConnectionResetError, socket.timeout):
                pass
        found = re.match(rb"HTTP/1\.1 (\d{3})", answer)
        body = answer.split(b"\r\n\r\n", 1)[1] if b"\r\n\r\n" in answer else b""
        return (int(found.group(1)) if found else None), (json.loads(body) if body.startswith(b"{") else body)


def open_session(**options):
    session = ConsoleSession(PTZHOST, DRIVER, PTZDEVICE, **options).__enter__()
    if not session.wait_device(lambda c: any(x["command"] == "init" for x in c)):
        session.__exit__(None, None, None)
        raise RuntimeError("the device never got the opening text")
    return session


class OpenApiDocument(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = open_session()
        cls.client = Client(cls.session)
        cls.events = EventLog(cls.client.host, cls.session.token)
        status, _, cls.document = cls.client.request("GET", "/api/openapi.json")
        if status != 200 or not isinstance(cls.document, dict):
            cls.session.__exit__(None, None, None)
            raise RuntimeError(f"GET /api/openapi.json answered {status}")

    @classmethod
    def tearDownClass(cls):
        cls.session.__exit__(None, None, None)

    # ------------------------------------------------------------ helpers
    def operations(self):
        for path, item in self.document["paths"].items():
            for method, operation in item.items():
                if method.upper() in METHODS:
                    yield path, method.upper(), operation

    def schema_of(self, path, method, status, media="application/json"):
        response = deref(self.document, self.document["paths"][path][method.lower()]["responses"][str(status)])
        content = response.get("content", {}).get(media)
        return content and content.get("schema")

    def assert_fits(self, value, schema, what):
        errors = sorted(json_schema(self.document, schema).iter_errors(value), key=str)
        self.assertEqual(errors, [], f"{what}: {value!r} does not fit the document's schema")

    def assert_answer_documented(self, path, method, status, body, what):
        documented = self.document["paths"][path][method.lower()]["responses"]
        self.assertIn(str(status), documented, f"{what}: {status} is not documented for {method} {path}")
        schema = self.schema_of(path, method, status)
        if schema is not None:
            self.assert_fits(body, schema, f"{what} ({status})")

    # A documented path with its parameters named: device 1, and preset 5,
    # which the tests that need it store first.
    @staticmethod
    def concrete(path):
        return path.replace("{id}", "1").replace("{n}", "5")

    def example_body(self, operation):
        body = operation.get("requestBody")
        if not body:
            return None
        examples = body["content"]["application/json"].get("examples", {})
        return next(iter(examples.values()))["value"] if examples else {}

    def command(self, body, device="1", **options):
        return self.client.request("POST", f"/api/devices/{device}/command", body, **options)

    # ------------------------------------------------------------ the document
    def test_the_document_is_openapi_3_with_the_bearer_scheme(self):
        self.assertRegex(self.document["openapi"], r"^3\.0\.\d+$")
        self.assertTrue(self.document["info"]["title"] and self.document["info"]["version"])
        self.assertEqual(self.document["components"]["securitySchemes"]["bearerToken"],
                         {**self.document["components"]["securitySchemes"]["bearerToken"], "type": "http", "scheme": "bearer"})
        self.assertIn({"bearerToken": []}, self.document["security"])
        # Every ref names something the document holds.
        refs = re.findall(r'"\$ref": "([^"]+)"', json.dumps(self.document))
        self.assertTrue(refs)
        for ref in set(refs):
            with self.subTest(ref=ref):
                self.assertTrue(ref.startswith("#/"))
                self.assertIsInstance(deref(self.document, {"$ref": ref}), dict)
        events = self.document["paths"]["/api/events"]["get"]["responses"]["200"]["content"]
        self.assertIn("text/event-stream", events)
        command = self.document["paths"]["/api/devices/{id}/command"]["post"]
        kinds = {deref(self.document, kind)["properties"]["kind"]["enum"][0]
                 for kind in deref(self.document, command["requestBody"]["content"]["application/json"]["schema"])["oneOf"]}
        self.assertEqual(kinds, {"goto", "store", "aux", "move", "event", "control"})

    def test_every_documented_operation_answers_as_documented(self):
        # Preset 5 stored, to be renamed and then forgotten (in the document's order).
        self.assertEqual(self.command({"kind": "store", "preset": 5, "wait": True})[0], 200)
        for path, method, operation in self.operations():
            with self.subTest(method=method, path=path):
                target = self.concrete(path)
                if path == "/api/events":
                    connection = http.client.HTTPConnection(self.client.host, timeout=WAIT_S)
                    connection.request("GET", f"{target}?token={self.session.token}", headers={"Host": self.client.host})
                    response = connection.getresponse()
                    self.assertEqual(response.status, 200)
                    self.assertTrue(response.getheader("Content-Type").startswith("text/event-stream"))
                    self.assertEqual(response.fp.readline(), b"retry: 2000\n")
                    connection.close()
                    continue
                status, response, body = self.client.request(method, target, self.example_body(operation))
                self.assertNotIn(status, (404, 405))
                self.assertLess(status, 300, body)
                self.assert_answer_documented(path, method, status, body, f"{method} {target}")
                media = next(iter(deref(self.document, operation["responses"][str(status)])["content"]))
                self.assertTrue(response.getheader("Content-Type").startswith(media), response.getheader("Content-Type"))
                if path == "/api/openapi.json":
                    self.assertEqual(body, self.document)
        # What a browser loads by URL takes the token in the query, as documented.
        for path, method, operation in self.operations():
            if {"queryToken": []} in operation.get("security", []) and path != "/api/events":
                with self.subTest(query_token=path):
                    status, _, _ = self.client.request(method, f"{path}?token={self.session.token}", token=False)
                    self.assertEqual(status, 200)
            elif path != "/api/events":
                with self.subTest(query_token_refused=path):
                    status, _, _ = self.client.request(method, f"{self.concrete(path)}?token={self.session.token}",
                                                       self.example_body(operation), token=False)
                    self.assertEqual(status, 401)

    def test_a_method_the_document_does_not_list_is_405(self):
        for path, item in self.document["paths"].items():
            listed = {method.upper() for method in item if method.upper() in METHODS}
            for method in METHODS:
                if method in listed:
                    continue
                with self.subTest(method=method, path=path):
                    body = {} if method == "POST" else None  # through the guard's content-type check
                    status, response, _ = self.client.request(method, self.concrete(path), body)
                    self.assertEqual(status, 405)
                    self.assertEqual(set(response.getheader("Allow").split(", ")), listed)

    def test_an_api_path_the_document_does_not_list_is_404(self):
        for path in ("/api/", "/api/nothing", "/api/devices/1", "/api/devices/1/", "/api/devices/1/command/more",
                     "/api/devices/1/forget", "/api/devices//command/x", "/api/driver/models", "/api/openapi.yaml",
                     "/api/event", "/index.htm"):
            self.assertNotIn(path, self.document["paths"])
            for method, body in (("GET", None), ("POST", {})):
                with self.subTest(method=method, path=path):
                    status, _, body = self.client.request(method, path, body)
                    self.assertEqual(status, 404, body)
                    self.assert_fits(body, {"$ref": "#/components/schemas/Error"}, path)

    # ------------------------------------------------------------ the command route
    def test_each_documented_status_of_the_command_route_is_made(self):
        path = "/api/devices/{id}/command"
        documented = set(self.document["paths"][path]["post"]["responses"])
        made = {}
        good = json.dumps({"kind": "goto", "preset": 5}).encode()
        head = (f"POST /api/devices/1/command HTTP/1.1\r\nHost: {self.client.host}\r\n"
                f"Authorization: Bearer {self.session.token}\r\nContent-Type: application/json\r\n")

        def made_by(what, status, body, expected):
            self.assertEqual(status, expected, f"{what}: {body!r}")
            self.assert_answer_documented(path, "POST", status, body, what)
            made.setdefault(str(status), what)

        status, _, body = self.command({"kind": "goto", "preset": 5})
        made_by("a command", status, body, 202)
        self.assertEqual(set(body), {"queued", "id"})
        status, _, body = self.command({"kind": "goto", "preset": 5, "wait": True})
        made_by("a command waited for", status, body, 200)
        self.assertEqual((body["outcome"], body["result"], body["delivered"]), ("called", 0, True))
        self.assertEqual(body["sent"][0]["hex"], "67 6F 74 6F 2D 20 20 35 00")
        status, _, body = self.command({"kind": "goto", "preset": 2, "wait": True})
        made_by("a preset the driver refuses", status, body, 422)
        self.assertEqual((body["refusal"], body["result"]), ("driverRefused", -2))
        status, _, body = self.command({"kind": "aux", "index": 2})
        made_by("an aux function the driver refuses, at once", status, body, 202)
        status, _, body = self.command({"kind": "goto", "preset": 5, "extra": 1})
        made_by("a field no command has", status, body, 400)
        status, _, body = self.command({"kind": "store", "preset": 5, "name": "x" * 65})
        made_by("a preset name too long to keep", status, body, 400)
        self.assertEqual(body["refusal"], "invalid")
        status, _, body = self.command(good, device="99")
        made_by("an unknown device", status, body, 404)
        status, _, body = self.command(good, token=False)
        made_by("no token", status, body, 401)
        status, _, body = self.command(good, headers={"Origin": "http://evil.example"})
        made_by("a foreign Origin", status, body, 403)
        status, _, body = self.command(good, headers={"Content-Type": "text/plain"})
        made_by("a body that is not JSON by its type", status, body, 415)
        status, body = self.client.raw((head + "Content-Length: 17409\r\n\r\n").encode() + b" " * 17409)
        made_by("a body over 17 KiB", status, body, 413)
        status, body = self.client.raw((head + "X-Padding: " + "a" * 9000 + "\r\nContent-Length: 2\r\n\r\n{}").encode())
        made_by("a header over 8 KiB", status, body, 431)
        status, body = self.client.raw((head + "Content-Length: 40\r\n\r\n{\"kind\":").encode(), wait=WAIT_S + 5)
        made_by("a request not whole in time", status, body, 408)

        # What a device that cannot keep up, or is gone, is answered with.
        slow = open_session(serve_args=["--device-baud", "600", "--queue", "64", "--timeout", "1", "--write-timeout", "1"])
        try:
            client = Client(slow)
            events = EventLog(client.host, slow.token)
            connection = http.client.HTTPConnection(client.host, timeout=WAIT_S)
            for _ in range(60):  # 0.15 s each at 600 baud: 9 s of work, well over the 4 s a wait lasts
                client.request("POST", "/api/devices/1/command", {"kind": "goto", "preset": 5}, connection=connection)
            status, _, body = client.request("POST", "/api/devices/1/command", {"kind": "goto", "preset": 6, "wait": True},
                                             connection=connection)
            made_by("a wait with no outcome in time", status, body, 504)
            self.assertEqual(body["outcome"], "pending")
            pending = body["id"]
            self.assertIsNotNone(events.wait_event(lambda e: e["type"] == "outcome" and e.get("command") == pending,
                                                   within=WAIT_S), "the waited command's outcome never came as an event")
            full = None
            for _ in range(200):
                status, response, body = client.request("POST", "/api/devices/1/command", {"kind": "goto", "preset": 5},
                                                        connection=connection)
                if status != 202:
                    full = (status, response.getheader("Retry-After"), body)
                    break
            self.assertIsNotNone(full, "200 commands at once never filled a queue of 64")
            made_by("a full queue", full[0], full[2], 503)
            self.assertEqual((full[1], full[2]["refusal"]), ("1", "queueFull"))
            connection.close()
            slow.device.terminate()
            slow.device.wait(timeout=WAIT_S)
            deadline = time.monotonic() + WAIT_S
            while client.request("GET", "/api/devices")[2][0]["link"] != "down" and time.monotonic() < deadline:
                time.sleep(0.05)
            status, _, body = client.request("POST", "/api/devices/1/command", {"kind": "goto", "preset": 5, "wait": True})
            made_by("a device whose link is down", status, body, 409)
            self.assertEqual(body["refusal"], "linkDown")
        finally:
            slow.__exit__(None, None, None)

        # A driver that crashes in the call: the call was made, and failed.
        crashing = ConsoleSession(PTZHOST, CRASHING, PTZDEVICE).__enter__()
        try:
            client = Client(crashing)
            deadline = time.monotonic() + WAIT_S
            while client.request("GET", "/api/devices")[2][0]["driver"] != "open" and time.monotonic() < deadline:
                time.sleep(0.05)
            status, _, body = client.request("POST", "/api/devices/1/command", {"kind": "goto", "preset": 5, "wait": True})
            made_by("a driver that crashes in the call", status, body, 502)
            self.assertEqual(body["outcome"], "driverFailed")
        finally:
            crashing.__exit__(None, None, None)
        self.assertEqual(documented - set(made), set(), "documented statuses no request was answered with")
        self.assertEqual(set(made) - documented, set(), "statuses answered that the document does not name")

    def test_the_example_bodies_fit_their_schemas_and_are_taken(self):
        self.assertEqual(self.command({"kind": "store", "preset": 5, "wait": True})[0], 200)  # the preset a rename names
        for path, method, operation in self.operations():
            body = operation.get("requestBody")
            if not body:
                continue
            media = body["content"]["application/json"]
            for name, example in media.get("examples", {}).items():
                with self.subTest(path=path, example=name):
                    self.assert_fits(example["value"], media["schema"], f"example {name}")
                    status, _, answer = self.client.request(method, self.concrete(path), example["value"])
                    self.assertIn(status, (200, 202), answer)

    def test_the_schemas_and_the_route_take_and_refuse_the_same_bodies(self):
        schema = self.document["paths"]["/api/devices/{id}/command"]["post"]["requestBody"]["content"]["application/json"]["schema"]
        validator = json_schema(self.document, schema)
        taken = [
            {"kind": "goto", "preset": -2147483648},
            {"kind": "store", "preset": 7},
            {"kind": "store", "preset": 7, "name": "", "wait": False},
            {"kind": "aux", "index": 2147483647, "wait": True},
            {"kind": "move", "pan": 0, "tilt": 0, "zoom": 0},
            {"kind": "move", "pan": -2147483648, "tilt": 2147483647, "zoom": 5},
            {"kind": "event", "name": "address", "value": ""},
            {"kind": "control", "id": "4", "value": "text"},
        ]
        refused = [
            {"kind": "goto"},
            {"kind": "goto", "preset": "5"},
            {"kind": "goto", "preset": 5.5},
            {"kind": "goto", "preset": 2147483648},
            {"kind": "goto", "preset": 5, "x": 1},
            {"kind": "goto", "preset": 5, "wait": "yes"},
            {"kind": "store", "preset": 5, "name": 5},
            {"kind": "move", "pan": 1, "tilt": 2},
            {"kind": "event", "name": "", "value": "1"},
            {"kind": "event", "name": "address"},
            {"kind": "control", "name": "4", "value": "1"},
            {"kind": "selfdestruct"},
            {"preset": 5},
            [{"kind": "goto", "preset": 5}],
        ]
        for body in taken:
            with self.subTest(taken=body):
                self.assertTrue(validator.is_valid(body))
                status, _, answer = self.command(body)
                self.assertIn(status, (200, 202, 422), answer)  # the driver may refuse what the route takes
        for body in refused:
            with self.subTest(refused=body):
                self.assertFalse(validator.is_valid(body))
                status, _, answer = self.command(body)
                self.assertEqual(status, 400, answer)
                self.assert_fits(answer, {"$ref": "#/components/schemas/Error"}, "the refusal")
        reopen = json_schema(self.document, {"$ref": "#/components/schemas/Reopen"})
        for body, expected in (({}, 202), ({"wait": False}, 202), ({"wait": 1}, 400), ({"kind": "goto"}, 400)):
            with self.subTest(reopen=body):
                self.assertEqual(reopen.is_valid(body), expected == 202)
                self.assertEqual(self.client.request("POST", "/api/devices/1/reopen", body)[0], expected)

    # ------------------------------------------------------------ state and events
    def test_the_devices_state_and_its_named_presets_fit_the_schema(self):
        status, _, body = self.command({"kind": "store", "preset": 9, "name": "Gate \u00e9", "wait": True})
        self.assertEqual(status, 200, body)
        status, _, devices = self.client.request("GET", "/api/devices")
        self.assert_answer_documented("/api/devices", "GET", status, devices, "the devices")
        device = devices[0]
        self.assertEqual((device["id"], device["link"], device["driver"], device["model"], device["moves"]),
                         ("1", "connected", "open", "Dll_Model1", "speed"))
        self.assertIn({"number": 9, "name": "Gate \u00e9", "position": None}, device["presets"])
        status, _, driver = self.client.request("GET", "/api/driver")
        self.assert_answer_documented("/api/driver", "GET", status, driver, "the driver")

    def test_the_events_fit_the_schema_carry_the_commands_id_and_replay(self):
        ids = []
        for body in ({"kind": "store", "preset": 4, "name": "Hall"}, {"kind": "goto", "preset": 2},
                     {"kind": "event", "name": "address", "value": "9"}, {"kind": "move", "pan": 1, "tilt": 2, "zoom": 3}):
            status, _, answer = self.command(body)
            self.assertEqual(status, 202, answer)
            ids.append(answer["id"])
        for command in ids:
            outcome = self.events.wait_event(lambda e, c=command: e["type"] == "outcome" and e.get("command") == c)
            self.assertIsNotNone(outcome, f"no outcome event for command {command}")
            self.assertEqual(outcome["id"], command)
        self.assertEqual(self.events.wait_event(lambda e: e.get("command") == ids[1] and e["type"] == "outcome")["refusal"],
                         "driverRefused")
        self.assertIsNotNone(self.events.wait_event(lambda e: e["type"] == "parameter" and e.get("command") == ids[2]))
        self.assertIsNotNone(self.events.wait_event(lambda e: e["type"] == "call" and e.get("command") == ids[3]
                                                    and e["call"] == "pddll_movePtz(handle, 1, 2, 3)"))
        with self.events.lock:
            seen = list(self.events.events)
        schema = json_schema(self.document, {"$ref": "#/components/schemas/DeviceEvent"})
        for event in seen:
            with self.subTest(event=event):
                self.assertEqual(sorted(schema.iter_errors(event), key=str), [])
        self.assertTrue({"call", "callback", "outcome", "parameter"} <= {e["type"] for e in seen})

        # A stream that names the last event it saw gets what came after, in order.
        frames = self.read_stream({})
        self.assertGreater(len(frames), 3)
        middle, _ = frames[len(frames) // 2]
        replayed = self.read_stream({"Last-Event-ID": str(middle)})
        self.assertEqual([i for i, _ in replayed], [i for i, _ in frames if i > middle][:len(replayed)])
        self.assertTrue(replayed and replayed[0][0] == middle + 1)

    def test_the_kept_state_and_its_events_fit_the_schema(self):
        """GET /api/state with and without a state file, and the keptState events of a write that fails and recovers."""
        status, _, body = self.client.request("GET", "/api/state")
        self.assert_answer_documented("/api/state", "GET", status, body, "no state file")
        self.assertEqual(body, {"file": None, "kept": True, "error": None})
        place = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, place, True)
        kept = os.path.join(place, "kept")
        os.mkdir(kept, 0o700)
        state = os.path.join(kept, "serve.state")
        session = open_session(serve_args=["--state", state])
        try:
            client = Client(session)
            events = EventLog(client.host, session.token)
            shutil.rmtree(kept)
            status, _, answer = client.request("POST", "/api/devices/1/command", {"kind": "store", "preset": 5, "wait": True})
            self.assertEqual(status, 200, answer)
            failing = events.wait_event(lambda e: e["type"] == "keptState" and e["state"] == "failing", within=WAIT_S)
            self.assertIsNotNone(failing)
            status, _, body = client.request("GET", "/api/state")
            self.assert_answer_documented("/api/state", "GET", status, body, "a failing state file")
            self.assertEqual((body["file"], body["kept"]), (state, False))
            os.mkdir(kept, 0o700)
            again = events.wait_event(lambda e: e["type"] == "keptState" and e["state"] == "kept", within=WAIT_S)
            self.assertIsNotNone(again)
            for event in (failing, again):
                self.assert_fits(event, {"$ref": "#/components/schemas/DeviceEvent"}, "a keptState event")
        finally:
            session.__exit__(None, None, None)

    def read_stream(self, headers, quiet=0.5):
        """(id, event) of an event stream's frames until it is quiet for `quiet` seconds."""
        connection = http.client.HTTPConnection(self.client.host, timeout=quiet)
        connection.request("GET", f"/api/events?token={self.session.token}", headers={"Host": self.client.host, **headers})
        response = connection.getresponse()
        frames, current = [], None
        try:
            for line in response:
                if line.startswith(b"id: "):
                    current = int(line[4:])
                elif line.startswith(b"data: "):
                    frames.append((current, json.loads(line[6:])))
        except (socket.timeout, TimeoutError):
            pass
        connection.close()
        return frames


if __name__ == "__main__":
    unittest.main(verbosity=2)

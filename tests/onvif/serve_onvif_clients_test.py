#!/usr/bin/python3
# `ptzhost serve --onvif` as real clients find it: curl reads the device's
# information with HTTP Digest (a SOAP 1.2 envelope sent as text/xml) and has
# its Expect: 100-continue answered; a UsernameToken is its sender's to re-use
# on its connection, and a replay from another is refused; a Created time
# beyond --onvif-clock-window is refused naming the skew; libonvif's
# onvif-util (which finds the device by WS-Discovery, so it runs in a network
# namespace of the test's own, as root) runs "get video" and "get rtsp" in
# 10 of 10 sessions; ZoneMinder's zmonvif-probe.pl lists the profiles and
# their stream URIs, without any database. Everything on 127.0.0.0/8; every
# wait bounded.
#   serve_onvif_clients_test.py PTZHOST DRIVER
#   serve_onvif_clients_test.py PTZHOST DRIVER --inside NAMESPACE  (onvif-util's part, in the namespace)

import base64
import datetime
import hashlib
import http.client
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from client_sessions import interactive_session, network_namespace

WAIT_S = 10
USER, PASSWORD = "operator", "correct horse"
STREAM = "rtsp://127.0.0.1:8554/cam"
ZMONVIF_PROBE = "/usr/bin/zmonvif-probe.pl"
PTZHOST = DRIVER = None

DEVICE_INFORMATION = ('<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" '
                      'xmlns:tds="http://www.onvif.org/ver10/device/wsdl"><s:Body><tds:GetDeviceInformation/></s:Body></s:Envelope>')


def token_header(created, nonce):
    """A WS-Security UsernameToken header, as ONVIF clients sign theirs."""
    password_digest = base64.b64encode(hashlib.sha1(nonce + created.encode() + PASSWORD.encode()).digest()).decode()
    return ('<s:Header><wsse:Security xmlns:wsse="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd" '
            'xmlns:wsu="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd">'
            f'<wsse:UsernameToken><wsse:Username>{USER}</wsse:Username>'
            '<wsse:Password Type="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest">'
            f'{password_digest}</wsse:Password>'
            '<wsse:Nonce EncodingType="http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary">'
            f'{base64.b64encode(nonce).decode()}</wsse:Nonce><wsu:Created>{created}</wsu:Created>'
            '</wsse:UsernameToken></wsse:Security></s:Header>')


def signed_profiles(offset_s=0, nonce=None):
    """GetProfiles signed with a token made `offset_s` seconds from now."""
    created = (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=offset_s)).strftime("%Y-%m-%dT%H:%M:%S.%fZ")
    return ('<?xml version="1.0" encoding="UTF-8"?><s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" '
            'xmlns:trt="http://www.onvif.org/ver10/media/wsdl">' + token_header(created[:-4] + "Z", nonce or os.urandom(16)) +
            '<s:Body><trt:GetProfiles/></s:Body></s:Envelope>')


def start_serve(folder, *extra):
    """ptzhost serve with one device given a stream; (process, ONVIF port)."""
    credentials = os.path.join(folder, "credentials")
    with open(credentials, "w") as file:
        file.write(f"{USER}:{PASSWORD}\n")
    serve = subprocess.Popen([PTZHOST, "serve", DRIVER, "--listen", "127.0.0.1:0",
                              "--device", "tcp:127.0.0.1:9", "--stream", STREAM,
                              "--onvif-user-file", credentials, *extra],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    printed = []
    threading.Thread(target=lambda: printed.extend(serve.stdout), daemon=True).start()
    deadline = time.monotonic() + WAIT_S
    while time.monotonic() < deadline and serve.poll() is None:
        for line in list(printed):
            found = re.search(r"ONVIF device service at http://127\.0\.0\.1:(\d+)/onvif/device_service", line)
            if found:
                return serve, int(found.group(1)), printed
        time.sleep(0.02)
    stop(serve)
    raise RuntimeError("ptzhost serve did not print its ONVIF address: %r" % printed)


def stop(serve):
    if serve.poll() is None:
        serve.terminate()
        serve.wait(timeout=WAIT_S)


def post(connection, body, path="/onvif/media_service"):
    connection.request("POST", path, body=body, headers={"Content-Type": "application/soap+xml; charset=utf-8"})
    response = connection.getresponse()
    return response.status, response.read().decode(errors="replace")


class ServeOnvifClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.serve, cls.port, cls.printed = start_serve(cls.folder.name, "--onvif", "127.0.0.1:0", "--onvif-clock-window", "600")

    @classmethod
    def tearDownClass(cls):
        stop(cls.serve)
        cls.folder.cleanup()

    def curl(self, *args):
        return subprocess.run(["curl", "--silent", "--show-error", "--max-time", str(WAIT_S), *args],
                              capture_output=True, text=True, timeout=2 * WAIT_S)

    def test_curl_reads_the_device_information_with_http_digest_sent_as_text_xml(self):
        url = f"http://127.0.0.1:{self.port}/onvif/device_service"
        for given in ([], ["--digest", "--user", f"{USER}:wrong"]):
            with self.subTest(given):
                refused = self.curl(*given, "--header", "Content-Type: text/xml; charset=utf-8", "--data-binary",
                                    DEVICE_INFORMATION, "--write-out", "\n%{http_code}", url)
                self.assertTrue(refused.stdout.endswith("\n401"), refused.stdout + refused.stderr)
                self.assertIn("ter:NotAuthorized", refused.stdout)
        answered = self.curl("--digest", "--user", f"{USER}:{PASSWORD}", "--header", "Content-Type: text/xml; charset=utf-8",
                             "--data-binary", DEVICE_INFORMATION, "--write-out", "\n%{http_code}", url)
        self.assertTrue(answered.stdout.endswith("\n200"), answered.stdout + answered.stderr)
        self.assertIn("<tds:Manufacturer>", answered.stdout)
        self.assertIn("<tds:SerialNumber>", answered.stdout)
        self.assertNotIn(PASSWORD, "".join(self.printed))

    def test_curl_is_told_to_continue_before_it_sends_a_long_body(self):
        # curl asks leave for a large body (here it is told to ask) and, unanswered, sends it after a second anyway.
        long_body = DEVICE_INFORMATION.replace("<s:Body>", "<!--" + " " * 2048 + "--><s:Body>").replace(
            "GetDeviceInformation", "GetSystemDateAndTime")  # needs no credentials
        run = self.curl("--verbose", "--header", "Content-Type: application/soap+xml", "--header", "Expect: 100-continue",
                        "--data-binary", long_body, f"http://127.0.0.1:{self.port}/onvif/device_service")
        self.assertIn("> Expect: 100-continue", run.stderr)
        self.assertIn("< HTTP/1.1 100 Continue", run.stderr)
        self.assertIn("<tds:SystemDateAndTime>", run.stdout)

    def test_a_token_is_reused_on_its_connection_and_refused_from_another(self):
        request = signed_profiles()
        own = http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT_S)
        try:
            for _ in range(2):
                status, reply = post(own, request)
                self.assertEqual(status, 200, reply)
                self.assertIn("profile_1", reply)
            # Another client's connection (another loopback address): the captured token is a replay.
            other = http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT_S, source_address=("127.0.0.2", 0))
            status, reply = post(other, request)
            other.close()
            self.assertEqual(status, 400, reply)
            self.assertIn("ter:NotAuthorized", reply)
            self.assertIn("used before", reply)
        finally:
            own.close()

    def test_a_created_time_beyond_the_clock_window_is_refused_naming_the_skew(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT_S)
        try:
            status, reply = post(connection, signed_profiles(offset_s=-400))  # beyond the default 300, within 600
            self.assertEqual(status, 200, reply)
            status, reply = post(connection, signed_profiles(offset_s=900))
            self.assertEqual(status, 400, reply)
            self.assertRegex(reply, r"is (899|900) s ahead of the device's clock, more than the 600 s allowed")
        finally:
            connection.close()

    @unittest.skipUnless(os.path.exists(ZMONVIF_PROBE), "needs ZoneMinder's zmonvif-probe.pl (scripts/install-deps.sh native)")
    def test_zoneminder_probe_lists_the_profiles_and_their_stream_uris(self):
        # Its profiles command loads ZoneMinder's ONVIF modules only (ONVIF::Client, ZoneMinder::ONVIF), never
        # ZoneMinder::Config or its database: it runs as it is, given the device's URL and SOAP 1.2.
        url = f"http://127.0.0.1:{self.port}/onvif/device_service"
        run = subprocess.run(["perl", ZMONVIF_PROBE, "profiles", url, "1.2", USER, PASSWORD],
                             capture_output=True, text=True, timeout=60, cwd=self.folder.name)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("profile_1", run.stdout, run.stderr)
        self.assertIn(STREAM, run.stdout, run.stderr)


def onvif_util_sessions(outer):
    """onvif-util's ten sessions, inside a network namespace of the test's own."""
    # The routes below change the network they run in: only a namespace of
    # this test's own (unshare -n), never the one it was started from.
    if network_namespace() == outer:
        print("FAIL: --inside runs only in a network namespace of its own (unshare -n)")
        return 1
    for command in (["ip", "link", "set", "lo", "up"], ["ip", "link", "set", "lo", "multicast", "on"],
                    ["ip", "route", "add", "224.0.0.0/4", "dev", "lo"]):
        subprocess.run(command, check=True, timeout=10)
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        serve, _, _ = start_serve(folder, "--onvif", "127.0.0.1:8000", "--onvif-discovery")
        try:
            for session in range(10):
                printed = interactive_session(["onvif-util", "-u", USER, "-p", PASSWORD, "127.0.0.1"],
                                              ["get video", "get rtsp", "quit"])
                if "Resolution: 1920 x 1080" not in printed or STREAM not in printed or "ERROR" in printed:
                    failures.append("session %d: %r" % (session + 1, printed))
        finally:
            stop(serve)
    for failure in failures:
        print("FAIL:", failure)
    print("onvif-util ran get video and get rtsp in %d of 10 sessions" % (10 - len(failures)))
    return 1 if failures else 0


class OnvifUtilSessions(unittest.TestCase):
    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare") and shutil.which("ip") and shutil.which("onvif-util"),
                         "needs root, unshare, ip and onvif-util")
    def test_onvif_util_gets_video_and_rtsp_in_ten_of_ten_sessions(self):
        run = subprocess.run(["unshare", "-n", sys.executable, __file__, PTZHOST, DRIVER, "--inside", str(network_namespace())],
                             capture_output=True, text=True, timeout=300)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("in 10 of 10 sessions", run.stdout)


if __name__ == "__main__":
    PTZHOST, DRIVER = sys.argv[1:3]
    if len(sys.argv) > 4 and sys.argv[3] == "--inside":
        sys.exit(onvif_util_sessions(int(sys.argv[4])))
    unittest.main(argv=sys.argv[:1], verbosity=2)

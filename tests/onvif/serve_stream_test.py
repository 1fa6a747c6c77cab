#!/usr/bin/python3
# `ptzhost serve --onvif --stream` reads each stream at its start: a
# 1280x720 Constrained Baseline H264 stream (made and served over HTTP by
# ffmpeg) is advertised as it is, where the user gave no --video; a stream
# that never answers is given up on within serve's bound, with a warning, and
# advertised as before; with --video, a stream that differs is a warning.
# Everything on 127.0.0.1; every wait bounded.
#   serve_stream_test.py PTZHOST DRIVER PTZDEVICE FFMPEG
import http.client
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import serve_onvif_test as harness  # noqa: E402  (its Device, security() and envelope())

WAIT_S = 10
FFMPEG = None


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def listening(port):
    """Whether something listens on 127.0.0.1:port, read from /proc without connecting (which would take a client)."""
    with open("/proc/net/tcp") as table:
        rows = [line.split() for line in table.readlines()[1:]]
    return any(row[1] == "0100007F:%04X" % port and row[3] == "0A" for row in rows)


class ServedStream:
    """The file served over HTTP as MPEG-TS by ffmpeg to its one client, in real time, looping."""

    def __init__(self, file):
        self.port = free_port()
        self.uri = f"http://127.0.0.1:{self.port}/stream.ts"
        self.process = subprocess.Popen([FFMPEG, "-hide_banner", "-loglevel", "quiet", "-re", "-stream_loop", "-1", "-i", file,
                                         "-c", "copy", "-f", "mpegts", "-listen", "1", self.uri],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + WAIT_S
        while not listening(self.port) and time.monotonic() < deadline:
            time.sleep(0.02)

    def end(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=WAIT_S)


class SilentServer:
    """Accepts connections and never says a word: a stream that cannot be read."""

    def __init__(self):
        self.socket = socket.socket()
        self.socket.bind(("127.0.0.1", 0))
        self.socket.listen(8)
        self.uri = f"http://127.0.0.1:{self.socket.getsockname()[1]}/stream.ts"
        self.held = []
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        try:
            while True:
                self.held.append(self.socket.accept()[0])
        except OSError:
            pass

    def end(self):
        self.socket.close()
        for connection in self.held:
            connection.close()


def media(port, body):
    """The answer to one signed media service request."""
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=WAIT_S)
    try:
        connection.request("POST", "/onvif/media_service", body=harness.envelope(harness.security(), body),
                           headers={"Content-Type": "application/soap+xml; charset=utf-8"})
        return connection.getresponse().read().decode()
    finally:
        connection.close()


def said(errors, text):
    """What serve wrote to stderr once it holds `text` (failing after the wait)."""
    deadline = time.monotonic() + WAIT_S
    while text not in "".join(errors) and time.monotonic() < deadline:
        time.sleep(0.02)
    written = "".join(errors)
    if text not in written:
        raise AssertionError("serve did not warn %r: %r" % (text, written))
    return written


def encoder_of(profiles, token):
    """(width, height, frame rate, H264 profile) of the profile's encoder configuration."""
    profile = re.search(r'<trt:Profiles token="%s".*?</trt:Profiles>' % token, profiles, re.S).group(0)
    encoder = re.search(r"<tt:VideoEncoderConfiguration .*?</tt:VideoEncoderConfiguration>", profile, re.S).group(0)
    field = lambda name: re.search(r"<tt:%s>([^<]*)</tt:%s>" % (name, name), encoder).group(1)  # noqa: E731
    return int(field("Width")), int(field("Height")), int(field("FrameRateLimit")), field("H264Profile")


class ServeStream(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.file = os.path.join(cls.folder.name, "baseline.mp4")
        subprocess.run([FFMPEG, "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=1280x720:rate=30",
                        "-t", "2", "-c:v", "libx264", "-profile:v", "baseline", "-pix_fmt", "yuv420p", "-g", "30", cls.file],
                       check=True, timeout=60)
        cls.credentials = os.path.join(cls.folder.name, "credentials")
        with open(cls.credentials, "w") as file:
            file.write("operator:" + harness.PASSWORD + "\n")

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def serve(self, *device_args):
        """Serve with a ptzdevice for each --device group; (its ONVIF port, what it printed to stderr by then)."""
        devices = [harness.Device(self.folder.name, f"device{i}", "speed") for i in range(len(device_args))]
        self.addCleanup(lambda: [device.end() for device in devices])
        args = []
        for device, extra in zip(devices, device_args):
            args += ["--device", f"tcp:127.0.0.1:{device.port}", *extra]
        serve = subprocess.Popen([harness.PTZHOST, "serve", harness.DRIVER, "--listen", "127.0.0.1:0", *args,
                                  "--onvif", "127.0.0.1:0", "--onvif-user-file", self.credentials],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (serve.terminate(), serve.wait(timeout=WAIT_S), serve.stdout.close(), serve.stderr.close()))
        errors = []
        threading.Thread(target=lambda: errors.extend(serve.stderr), daemon=True).start()
        deadline = time.monotonic() + WAIT_S
        for line in serve.stdout:
            found = re.search(r"ONVIF device service at http://127\.0\.0\.1:(\d+)/", line)
            if found:
                return int(found.group(1)), errors
            if time.monotonic() > deadline:
                break
        self.fail("serve printed no ONVIF address: %r" % errors)

    def test_the_streams_own_size_rate_and_profile_are_advertised_and_an_unreadable_one_is_a_warning(self):
        stream, silent = ServedStream(self.file), SilentServer()
        self.addCleanup(stream.end)
        self.addCleanup(silent.end)
        started = time.monotonic()
        port, errors = self.serve(["--stream", stream.uri], ["--stream", silent.uri])
        self.assertLess(time.monotonic() - started, 5 + WAIT_S, "the silent stream is given up on within serve's bound")
        profiles = media(port, "<trt:GetProfiles xmlns:trt='http://www.onvif.org/ver10/media/wsdl'/>")
        self.assertEqual(encoder_of(profiles, "profile_1"), (1280, 720, 30, "Baseline"), profiles)
        self.assertEqual(encoder_of(profiles, "profile_2"), (1920, 1080, 25, "Main"), "as advertised when nothing is read")
        options = media(port, "<trt:GetVideoEncoderConfigurationOptions xmlns:trt='http://www.onvif.org/ver10/media/wsdl'/>")
        self.assertEqual(re.findall(r"<tt:H264ProfilesSupported>(\w+)<", options), ["Baseline", "Main"])
        warned = said(errors, f"the stream {silent.uri} was not read (not opened within 5000 ms)")
        self.assertNotIn(stream.uri, warned)

    def test_with_video_given_a_stream_that_differs_is_a_warning(self):
        stream = ServedStream(self.file)
        self.addCleanup(stream.end)
        port, errors = self.serve(["--stream", stream.uri, "--video", "1920x1080@25"])
        profiles = media(port, "<trt:GetProfiles xmlns:trt='http://www.onvif.org/ver10/media/wsdl'/>")
        self.assertEqual(encoder_of(profiles, "profile_1"), (1920, 1080, 25, "Baseline"), "--video's size and rate, the stream's profile")
        said(errors, f"the stream {stream.uri} is 1280x720@30, H264 Baseline, not --video 1920x1080@25")


if __name__ == "__main__":
    harness.PTZHOST, harness.DRIVER, harness.PTZDEVICE, FFMPEG = sys.argv[1:5]
    unittest.main(argv=sys.argv[:1], verbosity=2)

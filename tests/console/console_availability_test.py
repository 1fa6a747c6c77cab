#!/usr/bin/python3
"""ptzhost serve against a hostile local user on loopback: a thousand idle
sockets without the token (reopened as the console closes them) and a
hundred held event streams, while a valid client's requests are each
answered well before any deadline could have freed its place; a socket that
sends no request gets 408.

    console_availability_test.py PTZHOST DRIVER PTZDEVICE
"""
import http.client
import resource
import socket
import sys
import threading
import time
import unittest

from console_session import ConsoleSession

PTZHOST, DRIVER, PTZDEVICE = sys.argv[1:4]
del sys.argv[1:4]

IDLE_SOCKETS = 1000
HELD_STREAMS = 100
VALID_REQUESTS = 30
# A place freed by the crowd's request deadline (5 s) would come late; one made
# by letting an idle socket go comes at once. Half the deadline tells them
# apart on a loaded machine too; how fast answers are is the benchmarks' to say.
ANSWER_WITHIN_S = 2.5
ATTACK_FOR_S = 20           # the attacker's threads end by then whatever happens
MAX_REOPENS = 50000


def raise_descriptor_limit(needed):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < needed:
        wanted = needed if hard == resource.RLIM_INFINITY else min(needed, hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def connect(address):
    sock = socket.create_connection(address, timeout=5)
    sock.setblocking(False)
    return sock


class Attacker:
    """Holds `count` idle sockets to the console, opening a new one for each
    the console closes, until stopped (or ATTACK_FOR_S, or MAX_REOPENS)."""

    def __init__(self, address, count):
        self.address, self.count = address, count
        self.sockets = [connect(address) for _ in range(count)]
        self.reopened = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.keep_open, daemon=True)
        self.thread.start()

    def keep_open(self):
        deadline = time.monotonic() + ATTACK_FOR_S
        while not self.stopping.is_set() and time.monotonic() < deadline and self.reopened < MAX_REOPENS:
            for i, sock in enumerate(self.sockets):
                try:
                    if sock.recv(4096) == b"":
                        raise ConnectionResetError
                except BlockingIOError:
                    continue  # still open and idle
                except OSError:
                    pass
                sock.close()
                try:
                    self.sockets[i] = connect(self.address)
                    self.reopened += 1
                except OSError:
                    self.sockets[i] = socket.socket()  # retried on the next round
            self.stopping.wait(0.01)

    def stop(self):
        self.stopping.set()
        self.thread.join(timeout=ATTACK_FOR_S)
        for sock in self.sockets:
            sock.close()


class ConsoleAvailability(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        limit = raise_descriptor_limit(IDLE_SOCKETS + HELD_STREAMS + 256)
        if limit < IDLE_SOCKETS + HELD_STREAMS + 64:
            raise unittest.SkipTest(f"this process may hold only {limit} descriptors")
        cls.session = ConsoleSession(PTZHOST, DRIVER, PTZDEVICE).__enter__()
        host, port = cls.session.base.split("//")[1].split(":")
        cls.address = (host, int(port))
        cls.host = f"{host}:{port}"

    @classmethod
    def tearDownClass(cls):
        cls.session.__exit__(None, None, None)

    def valid_request(self):
        """GET /api/devices with the token on a new connection: (status, seconds)."""
        started = time.monotonic()
        connection = http.client.HTTPConnection(*self.address, timeout=5)
        try:
            connection.request("GET", "/api/devices",
                               headers={"Host": self.host, "Authorization": f"Bearer {self.session.token}"})
            response = connection.getresponse()
            response.read()
            return response.status, time.monotonic() - started
        except (OSError, http.client.HTTPException) as error:
            return f"no answer: {error!r}", time.monotonic() - started
        finally:
            connection.close()

    def test_valid_requests_are_answered_beside_idle_sockets_and_held_streams(self):
        streams = []
        for _ in range(HELD_STREAMS):
            sock = socket.create_connection(self.address, timeout=5)
            sock.sendall(f"GET /api/events?token={self.session.token} HTTP/1.1\r\nHost: {self.host}\r\n\r\n".encode())
            streams.append(sock)
        attacker = Attacker(self.address, IDLE_SOCKETS)
        try:
            answers = [self.valid_request() for _ in range(VALID_REQUESTS)]
        finally:
            attacker.stop()
            for sock in streams:
                sock.close()
        late = [(i, status, round(seconds, 3)) for i, (status, seconds) in enumerate(answers)
                if status != 200 or seconds > ANSWER_WITHIN_S]
        self.assertEqual(late, [], f"requests not answered 200 within {ANSWER_WITHIN_S} s "
                                   f"(the attacker reopened {attacker.reopened} sockets)")
        self.assertGreater(attacker.reopened, 0, "the console closed none of the idle sockets")

    def test_a_socket_that_sends_no_request_gets_408_and_is_closed(self):
        sock = socket.create_connection(self.address, timeout=15)
        received = b""
        try:
            deadline = time.monotonic() + 15
            while time.monotonic() < deadline:
                chunk = sock.recv(4096)
                if not chunk:
                    break
                received += chunk
        finally:
            sock.close()
        self.assertTrue(received.startswith(b"HTTP/1.1 408 "), received[:200])


if __name__ == "__main__":
    unittest.main(verbosity=2)

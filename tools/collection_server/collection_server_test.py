#!/usr/bin/env python3
"""The local collection server records an upload only when its whole body arrived."""

import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "collection_server.py")


class CollectionServerTest(unittest.TestCase):
    def setUp(self):
        temp = tempfile.TemporaryDirectory()
        self.addCleanup(temp.cleanup)
        self.records = os.path.join(temp.name, "records")
        config = os.path.join(temp.name, "config.bin")
        with open(config, "wb") as f:
            f.write(b"")
        ready = os.path.join(temp.name, "port")
        server = subprocess.Popen([sys.executable, SERVER, "--config", config, "--records", self.records,
                                   "--port", "0", "--ready", ready], stderr=subprocess.DEVNULL)
        self.addCleanup(server.wait, 30)
        self.addCleanup(server.terminate)
        deadline = time.monotonic() + 30
        while not os.path.exists(ready):
            self.assertIsNone(server.poll(), "the server ended before it was ready")
            self.assertLess(time.monotonic(), deadline, "the server did not get ready")
            time.sleep(0.05)
        with open(ready) as f:
            self.port = int(f.read())

    def post(self, body, declared_length, read_answer=True):
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as connection:
            connection.sendall(b"POST /a HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n\r\n" % declared_length
                               + body)
            connection.shutdown(socket.SHUT_WR)
            answer = b""
            while read_answer:
                chunk = connection.recv(4096)
                if not chunk:
                    break
                answer += chunk
            return answer

    def uploads(self):
        path = os.path.join(self.records, "uploads.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [line.split() for line in f if line.strip()]

    def test_a_body_cut_short_is_not_recorded_and_a_whole_one_is(self):
        # A table of cut bodies: declared length, bytes sent.
        for declared, sent in [(100, b"0123456789"), (5, b""), (2, b"x")]:
            with self.subTest(declared=declared, sent=len(sent)):
                self.assertEqual(self.post(sent, declared), b"")
        answer = self.post(b"\x0a\x02\x08\x01", 4)
        self.assertTrue(answer.startswith(b"HTTP/1.0 204") or answer.startswith(b"HTTP/1.1 204"), answer)
        uploads = self.uploads()
        self.assertEqual(len(uploads), 1, uploads)
        self.assertEqual(uploads[0][:2], ["1", "4"])
        with open(os.path.join(self.records, "batch-1.bin"), "rb") as f:
            self.assertEqual(f.read(), b"\x0a\x02\x08\x01")


if __name__ == "__main__":
    unittest.main()

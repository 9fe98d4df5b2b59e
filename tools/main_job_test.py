#!/usr/bin/env python3
"""Runs ./scripts/run as a user would, against the app in the build tree $BUILD_DIR.

Each case checks the run's exit code, the one line that names what went wrong (or the summary),
and that the run ends within a minute.
Usage: main_job_test.py [unittest arguments, e.g. MainJobTest.test_refusing_endpoint]
"""

import http.server
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PROTO_DIR = os.path.join(ROOT, "measurement", "messages", "proto")
RUN_LIMIT_SECONDS = 60


def encoded_config():
    with open(os.path.join(ROOT, "tools", "collection_server", "config.textproto"), "rb") as f:
        return subprocess.run(["protoc", "--encode=apmpb.MeasurementConfig", "-I", PROTO_DIR,
                               os.path.join(PROTO_DIR, "measurement_config.proto")],
                              input=f.read(), capture_output=True, check=True).stdout


class RecordingServer(http.server.ThreadingHTTPServer):
    """The test's own collection server: answers the configuration, records the uploads."""

    daemon_threads = True

    def __init__(self, config, upload_status):
        super().__init__(("127.0.0.1", 0), RecordingHandler)
        self.config = config
        self.upload_status = upload_status
        self.uploads = []
        self.requests = []


class RecordingHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b""):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.server.requests.append(("GET", self.path))
        if self.path.startswith("/config/app/"):
            self.reply(200, self.server.config)
        else:
            self.reply(404)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.server.requests.append(("POST", self.path))
        if self.path.startswith("/a"):
            self.server.uploads.append(body)
            self.reply(self.server.upload_status)
        else:
            self.reply(404)


def serve(test, server):
    threading.Thread(target=server.serve_forever, daemon=True).start()
    test.addCleanup(server.server_close)
    test.addCleanup(server.shutdown)


def free_port():
    """A port nothing listens on (bound, then released)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class MainJobTest(unittest.TestCase):
    def setUp(self):
        self.temp = tempfile.TemporaryDirectory()
        self.addCleanup(self.temp.cleanup)

    def web_script(self, body):
        path = os.path.join(self.temp.name, "web.js")
        with open(path, "w") as f:
            f.write("'use strict';\nmodule.exports = async function ({ plugins: { Analytics }, log }) {\n%s\n};\n" % body)
        return path

    def run_main_job(self, *args):
        env = dict(os.environ, VLX_RUN_OUTPUT=os.path.join(self.temp.name, "out"))
        started = time.monotonic()
        try:
            done = subprocess.run([os.path.join(ROOT, "scripts", "run"), *args], cwd=ROOT, env=env,
                                  capture_output=True, text=True, timeout=RUN_LIMIT_SECONDS)
        except subprocess.TimeoutExpired as expired:
            self.fail("the run did not end within %d s; it printed:\n%s%s" %
                      (RUN_LIMIT_SECONDS, expired.stdout or "", expired.stderr or ""))
        self.elapsed = time.monotonic() - started
        self.output = done.stdout + done.stderr
        return done

    def run_lines(self):
        return [line for line in self.output.splitlines() if line.startswith("run: ")]

    def assert_fails_with(self, done, text):
        self.assertNotEqual(done.returncode, 0, self.output)
        failures = [line for line in done.stderr.splitlines() if line.startswith("run: ")]
        self.assertEqual(len(failures), 1, self.output)
        self.assertIn(text, failures[0], self.output)

    def test_endpoint_receives_the_upload_and_its_answer_is_shown(self):
        server = RecordingServer(encoded_config(), 204)
        serve(self, server)
        script = self.web_script("""
  await Analytics.setCollectionEnabled({ enabled: true });
  await Analytics.setUserProperty({ name: 'plan', value: 'gold' });
  await Analytics.logEvent({ name: 'level_up', params: { level: 7, character: 'wizard' } });""")
        done = self.run_main_job("--endpoint", "http://127.0.0.1:%d" % server.server_address[1], "--web", script)
        self.assertEqual(done.returncode, 0, self.output)
        self.assertEqual(len(server.uploads), 1, server.requests)
        self.assertRegex(self.output, r"event +level_up +character='wizard' +level=7")
        self.assertIn("user property  plan = 'gold'", self.output)
        self.assertRegex(self.run_lines()[-1],
                         r"^run: uploaded [1-9]\d* events in [1-9]\d* bundles, \d+ bytes, answered 204, ")

    def test_endpoint_answering_with_an_error_fails_the_run(self):
        server = RecordingServer(encoded_config(), 500)
        serve(self, server)
        script = self.web_script("  await Analytics.logEvent({ name: 'level_up' });")
        done = self.run_main_job("--endpoint", "http://127.0.0.1:%d" % server.server_address[1], "--web", script)
        self.assert_fails_with(done, "answered upload 1")
        self.assertIn("with 500", self.output)

    def test_refusing_endpoint_fails_the_run(self):
        script = self.web_script("  await Analytics.logEvent({ name: 'level_up' });")
        done = self.run_main_job("--endpoint", "http://127.0.0.1:%d" % free_port(), "--web", script)
        self.assert_fails_with(done, "did not answer")

    def test_missing_web_script_fails_the_run(self):
        done = self.run_main_job("--web", os.path.join(self.temp.name, "missing.js"))
        self.assert_fails_with(done, "missing.js does not exist")

    def test_throwing_web_script_fails_the_run(self):
        script = self.web_script("  await Analytics.logEvent({ name: 'level_up' });\n  throw new Error('boom');")
        done = self.run_main_job("--web", script)
        self.assert_fails_with(done, "the web layer's script failed: boom")

    def test_the_pages_console_reaches_the_app_once_and_the_runners_lines_never_do(self):
        script = self.web_script("""
  console.log('from the page', 7);
  await Analytics.logEvent({ name: 'level_up' });
  log('after the event');""")
        done = self.run_main_job("--web", script)
        self.assertEqual(done.returncode, 0, self.output[:4000])
        # The page's console prints where the runner runs and, through the bridge, in the app.
        page = [line for line in self.output.splitlines() if line.startswith("app: ") and "from the page" in line]
        self.assertEqual(page, ["app: [console.log] from the page 7"], self.output[:4000])
        self.assertEqual(self.output.count("web: after the event"), 1, self.output[:4000])
        # What the runner prints of the app (and its own log) is never handed back to the app.
        echoed = [line for line in self.output.splitlines() if re.search(r"\[console\.\w+\] (app|web|run): ", line)]
        self.assertEqual(echoed, [], self.output[:4000])

    def test_default_run_ends_with_the_users_events(self):
        done = self.run_main_job()
        self.assertEqual(done.returncode, 0, self.output)
        last_screen = "\n".join(done.stdout.splitlines()[-24:])
        self.assertRegex(last_screen, r"event +view_item_list +item_list_name='menu' +items=\[\{item_id='sku-1'")
        self.assertRegex(last_screen, r"event +add_to_cart +currency='EUR' ")
        self.assertRegex(last_screen, r"event +open_offer +offer_id='42'")
        self.assertIn("user property  favorite_food = 'pizza'", last_screen)
        self.assertRegex(done.stdout.splitlines()[-1], r"^run: uploaded [1-9]\d* events in [1-9]\d* bundles")
        # A screenful or two, not a flood: each line the app prints is shown once.
        self.assertLess(len(self.output), 64 * 1024, self.output[:4000])


if __name__ == "__main__":
    unittest.main()

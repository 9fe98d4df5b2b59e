"""Drives the app binary over the bridge's line protocol (platform/capacitor/CAPBridgeMessage.h).

App starts the binary on an app container with its bridge output on a pipe, reads the results on
a thread of its own (the order they arrive in is the order the app answered), and writes calls
to its standard input; a write blocks while the app holds its input back. CollectionServer runs
tools/collection_server on a free port with a given configuration, and decode_batches turns the
batches it recorded into bundles of events with protoc.
"""

import ctypes
import json
import os
import re
import signal
import subprocess
import tempfile
import threading
import time

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
PROTO_DIR = os.path.join(SOURCE_DIR, "measurement", "messages", "proto")
PLUGIN = "TamsorelAnalytics"


def numbered_event_line(number, name="numbered"):
    """The call that logs event `name` with the parameter n = number; its callback ID is the number."""
    return json.dumps({"type": "message", "callbackId": str(number), "pluginId": PLUGIN,
                       "methodName": "logEvent", "options": {"name": name, "params": {"n": number}}})


class App:
    def __init__(self, binary, container, endpoint, log_path, args=()):
        read_end, write_end = os.pipe()
        env = dict(os.environ)
        env["APP_CONTAINER"] = os.path.join(container, "container")
        env["APP_KEYCHAIN_DIR"] = os.path.join(container, "keychain")
        env.pop("QPL_NETWORK_HOST_MAP", None)
        self.log = open(log_path, "ab")
        self.process = subprocess.Popen(
            [binary, "--collection-endpoint", endpoint, "--bridge-fd", str(write_end), *args],
            stdin=subprocess.PIPE, stdout=self.log, stderr=self.log, pass_fds=(write_end,), env=env)
        os.close(write_end)
        self.lock = threading.Lock()
        self.handshake = threading.Event()
        self.acknowledged = []  # callback IDs of successful results, in the order they arrived
        self.acknowledged_at = {}  # callback ID -> time.monotonic() of its result
        self.failed = []
        self.reader = threading.Thread(target=self._read, args=(os.fdopen(read_end, "rb"),), daemon=True)
        self.reader.start()

    def _read(self, results):
        for raw in results:
            try:
                line = json.loads(raw)
            except ValueError:
                continue
            if line.get("type") == "handshake":
                self.handshake.set()
                continue
            now = time.monotonic()
            with self.lock:
                if line.get("success"):
                    self.acknowledged.append(line.get("callbackId"))
                    self.acknowledged_at[line.get("callbackId")] = now
                else:
                    self.failed.append(line.get("callbackId"))
        results.close()

    def wait_for_handshake(self, timeout=60):
        if not self.handshake.wait(timeout):
            raise RuntimeError("the app sent no handshake within %s s" % timeout)

    def send(self, line):
        """Writes one line; False once the app is gone."""
        try:
            self.process.stdin.write(line.encode() + b"\n")
            self.process.stdin.flush()
            return True
        except (BrokenPipeError, OSError, ValueError):
            return False

    def command(self, name, **arguments):
        return self.send(json.dumps({"type": "command", "name": name, **arguments}))

    def acknowledged_count(self):
        with self.lock:
            return len(self.acknowledged)

    def kill(self):
        self.killed_at = time.monotonic()
        self.process.send_signal(signal.SIGKILL)
        return self.finish()

    def terminate(self, timeout=60):
        self.process.send_signal(signal.SIGTERM)
        return self.finish(timeout)

    def close_input(self, timeout=60):
        try:
            self.process.stdin.close()
        except OSError:
            pass
        return self.finish(timeout)

    def finish(self, timeout=60):
        code = self.process.wait(timeout)
        self.reader.join(timeout)
        self.log.close()
        return code


# Server settings that raise the app's daily event limits and its stored-event limit to the largest
# the configuration takes (with the defaults the app drops public events past 50,000 a day), for a
# run that streams more than those and must store every event: they hold from the launch after
# take_configuration on.
RAISED_EVENT_LIMITS = {
    "measurement.upload.max_events_per_day": "1000000",
    "measurement.upload.max_public_events_per_day": "1000000",
    "measurement.store.max_stored_events_per_app": "1000000",
}

# What the app logs once it has read the server's configuration.
CONFIGURATION_READ = "Successfully parsed a configuration"


def log_says(path, text):
    """Whether the log at `path` holds `text`."""
    with open(path, errors="replace") as f:
        return text in f.read()


def take_configuration(binary, container, endpoint, log_path, timeout=60):
    """Launches the app on `container` only to take the server's configuration, so that every
    later launch starts with it. The app fetches its configuration in an upload pass, which a
    launch that streams and ends before its first upload never runs; in debug mode it uploads its
    own first events about a second after start, fetching the configuration first. Raises
    RuntimeError when it read none within `timeout` seconds or did not exit cleanly."""
    app = App(binary, container, endpoint, log_path, ["-VLXDebugEnabled"])
    app.wait_for_handshake()
    app.command("activate")
    deadline = time.time() + timeout
    while not log_says(log_path, CONFIGURATION_READ):
        if time.time() > deadline or app.process.poll() is not None:
            app.kill()
            raise RuntimeError("the app read no configuration within %s s" % timeout)
        time.sleep(0.1)
    code = app.close_input(60)
    if code != 0:
        raise RuntimeError("the launch that took the configuration ended with %s" % code)


class Streamer(threading.Thread):
    """Writes numbered events from `first` on, as fast as the app reads them, until stopped."""

    def __init__(self, app, first):
        super().__init__(daemon=True)
        self.app = app
        self.next = first
        self.stopped = threading.Event()

    def run(self):
        while not self.stopped.is_set():
            if not self.app.send(numbered_event_line(self.next)):
                return
            self.next += 1


def _end_with_parent():
    """In the child: ends it when the process that started it ends (prctl PR_SET_PDEATHSIG)."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)


class CollectionServer:
    def __init__(self, workdir, settings):
        self.records = os.path.join(workdir, "records")
        config_text = os.path.join(workdir, "config.textproto")
        with open(os.path.join(SOURCE_DIR, "tools", "collection_server", "config.textproto")) as f:
            text = f.read()
        with open(config_text, "w") as f:
            f.write(text)
            for name, value in settings.items():
                f.write('settings { name: "%s" value: "%s" }\n' % (name, value))
        config = os.path.join(workdir, "config.bin")
        with open(config_text, "rb") as src, open(config, "wb") as dst:
            subprocess.run(["protoc", "--encode=apmpb.MeasurementConfig", "-I", PROTO_DIR,
                            os.path.join(PROTO_DIR, "measurement_config.proto")], stdin=src, stdout=dst, check=True)
        ready = os.path.join(workdir, "port")
        self.process = subprocess.Popen(
            ["python3", os.path.join(SOURCE_DIR, "tools", "collection_server", "collection_server.py"),
             "--config", config, "--records", self.records, "--port", "0", "--ready", ready],
            preexec_fn=_end_with_parent)
        deadline = time.time() + 30
        while not os.path.exists(ready):
            if time.time() > deadline or self.process.poll() is not None:
                raise RuntimeError("the collection server did not start")
            time.sleep(0.05)
        with open(ready) as f:
            self.endpoint = "http://127.0.0.1:%s" % f.read().strip()

    def batch_paths(self):
        log = os.path.join(self.records, "uploads.log")
        if not os.path.exists(log):
            return []
        with open(log) as f:
            numbers = [int(line.split()[0]) for line in f if line.strip()]
        return [os.path.join(self.records, "batch-%d.bin" % n) for n in numbers]

    def stop(self):
        self.process.terminate()
        self.process.wait(30)


_TOKEN = re.compile(r'\s*(?:(\w+)\s*\{|(\w+)\s*:\s*(.*)|(\}))\s*$')


def _parse_text(text):
    """protoc's text format into nested dictionaries of lists."""
    root = {}
    stack = [root]
    for line in text.splitlines():
        if not line.strip():
            continue
        match = _TOKEN.match(line)
        if not match:
            raise ValueError("unexpected protoc output: %r" % line)
        if match.group(1):
            child = {}
            stack[-1].setdefault(match.group(1), []).append(child)
            stack.append(child)
        elif match.group(4):
            stack.pop()
        else:
            value = match.group(3)
            stack[-1].setdefault(match.group(2), []).append(json.loads(value) if value.startswith('"') else value)
    return root


def decode_batches(paths, name="numbered"):
    """Per batch, its bundles; per bundle, the numbers of its events named `name`, in order."""
    batches = []
    for path in paths:
        with open(path, "rb") as f:
            decoded = subprocess.run(["protoc", "--decode=apmpb.MeasurementBatch", "-I", PROTO_DIR,
                                      os.path.join(PROTO_DIR, "upload.proto")],
                                     stdin=f, capture_output=True, text=True, check=True).stdout
        bundles = []
        for bundle in _parse_text(decoded).get("bundles", []):
            numbers = []
            for event in bundle.get("events", []):
                if event.get("name", [None])[0] != name:
                    continue
                for param in event.get("params", []):
                    if param.get("name", [None])[0] == "n":
                        numbers.append(int(param["int_value"][0]))
            bundles.append(tuple(numbers))
        batches.append(bundles)
    return batches


def temporary_directory():
    return tempfile.TemporaryDirectory(prefix="vlx-e2e-")

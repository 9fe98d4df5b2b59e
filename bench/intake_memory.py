#!/usr/bin/env python3
"""Peak memory of the app while the web layer streams events faster than the store commits.

For each count (10k and 200k by default), a fresh app container: the app binary is launched
behind the bridge's line protocol with a local collection server, numbered events are written as
fast as the app reads them, and once the app has acknowledged the last one its peak resident set
(VmHWM) is read; then its input ends and it exits. The intake bound keeps what waits between the
bridge and the store constant, so the peak must not grow with the count: the figure is the growth
from the smallest count to the largest (target: at most 10 MiB). With --load, as many busy
processes as cores run beside it, as users' phones are busy too.

Usage: intake_memory.py APP_BINARY [--counts 10000,200000] [--load] [--limit-mib 10]
"""

import argparse
import multiprocessing
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import app_driver  # noqa: E402


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise RuntimeError("no VmHWM for %d" % pid)


def busy():
    while True:
        pass


def run(binary, count):
    with app_driver.temporary_directory() as work:
        # Daily and stored-event limits high enough that every event is stored and uploaded, as
        # the first ones are.
        server = app_driver.CollectionServer(work, app_driver.RAISED_EVENT_LIMITS)
        try:
            # The limits hold only once the app has read the configuration, which a launch that
            # only streams does not fetch.
            app_driver.take_configuration(binary, work, server.endpoint, os.path.join(work, "configuration.log"))
            app = app_driver.App(binary, work, server.endpoint, os.path.join(work, "app.log"))
            app.wait_for_handshake()
            app.command("activate")
            started = time.time()
            for number in range(1, count + 1):
                if not app.send(app_driver.numbered_event_line(number)):
                    raise RuntimeError("the app went away after %d events" % number)
            while app.acknowledged_count() < count:
                if app.process.poll() is not None:
                    raise RuntimeError("the app exited early")
                time.sleep(0.05)
            seconds = time.time() - started
            peak = peak_rss_kib(app.process.pid)
            code = app.close_input(120)
            if code != 0:
                raise RuntimeError("the app exited with %s" % code)
            return peak, seconds
        finally:
            server.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("app")
    parser.add_argument("--counts", default="10000,200000")
    parser.add_argument("--load", action="store_true")
    parser.add_argument("--limit-mib", type=float, default=10)
    args = parser.parse_args()
    counts = [int(c) for c in args.counts.split(",")]
    load = []
    if args.load:
        load = [multiprocessing.Process(target=busy, daemon=True) for _ in range(os.cpu_count() or 1)]
        for p in load:
            p.start()
    try:
        peaks = {}
        for count in counts:
            peak, seconds = run(args.app, count)
            peaks[count] = peak
            print("intake memory%s: %d events in %.1f s (%.0f events/s acknowledged), peak RSS %.1f MiB" % (
                " under load" if load else "", count, seconds, count / seconds, peak / 1024.0), flush=True)
    finally:
        for p in load:
            p.terminate()
    growth = (peaks[counts[-1]] - peaks[counts[0]]) / 1024.0
    print("intake memory%s: peak RSS grows %.1f MiB from %d to %d events (limit %.0f MiB)" % (
        " under load" if load else "", growth, counts[0], counts[-1], args.limit_mib), flush=True)
    return 0 if growth <= args.limit_mib else 1


if __name__ == "__main__":
    sys.exit(main())

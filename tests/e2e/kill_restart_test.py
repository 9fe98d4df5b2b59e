#!/usr/bin/env python3
"""End to end: the app binary killed and restarted while the web layer streams events.

The app runs on one container throughout, uploading to a local collection server. A first run
only takes the server's configuration, which raises the app's event limits. Numbered
events are then streamed over the bridge's line protocol as fast as the app reads them (faster
than its store commits), and the app is SIGKILLed at seeded random moments, again and again
(every third time as an upload reaches the server). Then one run streams events and ends its
input (a normal exit), one is ended with SIGTERM while streaming, and a last run uploads what is
left. Every batch the server recorded is decoded with protoc. It checks:
  - every event the app acknowledged before the last WINDOW acknowledgements ahead of a kill
    arrived (WINDOW: the front end's bound, kAPMMaxAcceptedCalls; only those can be lost);
  - every event acknowledged by the run that exited normally (end of input) and by one ended with
    SIGTERM while streaming arrived, and both runs exited 0; an exit waits a bounded time for the
    store, so on a starved machine a run may end with calls not yet stored: then it must have said
    how many in its log ("Calls left: N"), and no more than N of its events are missing;
  - events that arrived twice came in whole bundles sent again, from at most one batch per kill
    (the upload in flight when the app was killed);
  - no daily event limit of the app dropped an event: the test raises them, as a fast machine
    streams more than the defaults let through in a day, and what they drop is not lost to a kill.
It prints one line of figures: kills, acknowledged, lost, duplicates.

Usage: kill_restart_test.py APP_BINARY [--kills N] [--seed S] [--normal-events N] [--keep DIR]
"""

import argparse
import collections
import os
import random
import re
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_driver  # noqa: E402


def intake_window():
    with open(os.path.join(app_driver.SOURCE_DIR, "measurement", "api", "APMAnalytics.h")) as f:
        match = re.search(r"kAPMMaxAcceptedCalls = (\d+);", f.read())
    if not match:
        raise RuntimeError("kAPMMaxAcceptedCalls not found in APMAnalytics.h")
    return int(match.group(1))


CALLS_LEFT = re.compile(r"Calls left: (\d+)")
# The start of the line the app logs when a daily limit drops an event.
DAILY_LIMIT_REACHED = "Data loss. Too many"


def calls_left_at_exit(log_path):
    """How many accepted calls the app said it could not store before it exited (0: none)."""
    with open(log_path, errors="replace") as f:
        counts = [int(m.group(1)) for m in CALLS_LEFT.finditer(f.read())]
    return counts[-1] if counts else 0


def daily_limit_reached(logs):
    """The names of the logs in which the app said a daily limit dropped an event."""
    return [name for name in sorted(os.listdir(logs))
            if app_driver.log_says(os.path.join(logs, name), DAILY_LIMIT_REACHED)]


def wait_until(predicate, timeout, step=0.02):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("app")
    parser.add_argument("--kills", type=int, default=6)
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--normal-events", type=int, default=1000)
    parser.add_argument("--keep", help="a folder to keep the container, records and logs in")
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 30)
    rng = random.Random(seed)
    window = intake_window()
    print("kill test: seed %d, %d kills, window %d" % (seed, args.kills, window), flush=True)

    with app_driver.temporary_directory() as work:
        failures = []
        server = app_driver.CollectionServer(work, {
            # One batch carries everything a launch has stored.
            "measurement.upload.max_batch_size": "10485760",
            # A fast machine streams more events in a day than the app's daily limits let through;
            # what those limits drop is not lost to a kill.
            **app_driver.RAISED_EVENT_LIMITS,
        })
        logs = os.path.join(work, "logs")
        os.makedirs(logs)
        try:
            began = time.monotonic()

            def launch(tag, arguments=()):
                print("kill test: %.1f s: launch %s" % (time.monotonic() - began, tag), flush=True)
                app = app_driver.App(args.app, work, server.endpoint, os.path.join(logs, tag + ".log"), arguments)
                app.wait_for_handshake()
                app.command("activate")
                return app

            # The first launch only takes the server's configuration, so that its daily limits
            # hold from the first streaming launch on.
            print("kill test: %.1f s: launch configuration" % (time.monotonic() - began), flush=True)
            app_driver.take_configuration(args.app, work, server.endpoint, os.path.join(logs, "configuration.log"))

            acknowledged_at_kill = []
            oldest_lost_age = {}  # number -> seconds between its acknowledgement and the kill
            next_number = 1
            for k in range(args.kills):
                at_upload = k % 3 == 2
                # Debug mode uploads a second after the data stops instead of on the regular schedule.
                app = launch("kill-%02d" % k, ["-VLXDebugEnabled"] if at_upload else [])
                streamer = app_driver.Streamer(app, next_number)
                streamer.start()
                if not wait_until(lambda: app.acknowledged_count() > 0, 60):
                    failures.append("launch %d acknowledged nothing within 60 s" % k)
                # A moment somewhere in the first second and a half of streaming.
                time.sleep(rng.uniform(0.05, 1.5))
                if at_upload:
                    # Every third kill comes as an upload reaches the server: the streaming
                    # stops, and the app dies once the server has recorded the next batch (it
                    # answers only after recording), most likely before the app has heard back.
                    streamer.stopped.set()
                    streamer.join(30)
                    uploads = len(server.batch_paths())
                    wait_until(lambda: len(server.batch_paths()) > uploads, 15, 0.002)
                app.kill()
                streamer.stopped.set()
                streamer.join(30)
                next_number = streamer.next + 1
                acknowledged_at_kill.append([int(n) for n in app.acknowledged])
                for n in app.acknowledged:
                    oldest_lost_age[int(n)] = app.killed_at - app.acknowledged_at[n]

            app = launch("normal-exit")
            first_normal = next_number
            for number in range(first_normal, first_normal + args.normal_events):
                app.send(app_driver.numbered_event_line(number))
            code = app.close_input(120)
            normal = [int(n) for n in app.acknowledged]
            next_number = first_normal + args.normal_events
            if code != 0:
                failures.append("the normal exit ended with %s" % code)
            if sorted(normal) != list(range(first_normal, next_number)):
                failures.append("the normal exit acknowledged %d of %d events" % (len(normal), args.normal_events))

            # SIGTERM while streaming: the app stops reading and stores what it acknowledged.
            app = launch("terminate")
            streamer = app_driver.Streamer(app, next_number)
            streamer.start()
            if not wait_until(lambda: app.acknowledged_count() > 0, 60):
                failures.append("the terminated launch acknowledged nothing within 60 s")
            time.sleep(rng.uniform(0.05, 1.0))
            code = app.terminate(120)
            streamer.stopped.set()
            streamer.join(30)
            next_number = streamer.next + 1
            terminated = [int(n) for n in app.acknowledged]
            if code != 0:
                failures.append("the terminated launch ended with %s" % code)

            # What must arrive: all but each kill's last `window` acknowledgements, and those of
            # the normal exit and of the terminated launch, less what those said they left.
            left_at_exit = {"normal exit": (calls_left_at_exit(os.path.join(logs, "normal-exit.log")), normal),
                            "terminate": (calls_left_at_exit(os.path.join(logs, "terminate.log")), terminated)}
            required = set()
            for left, numbers in left_at_exit.values():
                required.update(numbers[:len(numbers) - left])
            acknowledged = set(normal) | set(terminated)
            for numbers in acknowledged_at_kill:
                required.update(numbers[:-window] if len(numbers) > window else [])
                acknowledged.update(numbers)

            # Debug mode uploads what is stored a second after the launch, batch after batch, instead
            # of on the regular schedule.
            app = launch("upload", ["-VLXDebugEnabled"])

            def arrived():
                return {n for batch in app_driver.decode_batches(server.batch_paths()) for b in batch for n in b}

            seen_batches = [0]

            def all_required_arrived():
                paths = server.batch_paths()
                if len(paths) == seen_batches[0]:
                    return False
                seen_batches[0] = len(paths)
                return required <= arrived()

            wait_until(all_required_arrived, 120, 0.5)
            print("kill test: %.1f s: uploaded" % (time.monotonic() - began), flush=True)
            code = app.close_input(60)
            if code != 0:
                failures.append("the upload run ended with %s" % code)

            batches = app_driver.decode_batches(server.batch_paths())
            counts = collections.Counter(n for batch in batches for b in batch for n in b)
            missing_required = sorted(required - set(counts))
            lost = sorted(acknowledged - set(counts))
            oldest_lost = max((oldest_lost_age.get(n, 0) for n in lost), default=0)
            for k, numbers in enumerate(acknowledged_at_kill):
                lost_here = [n for n in numbers if n not in counts]
                print("kill test: launch %d: acknowledged %d, lost %d, the oldest lost acknowledged %.2f s before "
                      "the kill" % (k, len(numbers), len(lost_here),
                                    max((oldest_lost_age[n] for n in lost_here), default=0)), flush=True)
            duplicates = sum(c - 1 for c in counts.values() if c > 1)
            # Duplicates come only in bundles sent again whole, at most one batch's worth per kill.
            seen_bundles = set()
            resent_bundles = 0
            batches_with_resent = 0
            resent_numbers = collections.Counter()
            for batch in batches:
                resent_here = False
                for bundle in batch:
                    if not bundle:
                        continue
                    if bundle in seen_bundles:
                        resent_bundles += 1
                        resent_here = True
                        resent_numbers.update(bundle)
                    seen_bundles.add(bundle)
                batches_with_resent += resent_here
            unexplained = sum(c - 1 for c in counts.values() if c > 1) - sum(resent_numbers.values())

            print("kill test: kills %d, acknowledged %d, lost %d (each among the last %d acknowledged before its kill; "
                  "the oldest acknowledged %.2f s before it), duplicates %d (%d bundles sent again, in %d batches); "
                  "normal exit: %d acknowledged, %d arrived; terminate: %d acknowledged, %d arrived; "
                  "%d batches, %d events arrived" % (
                      args.kills, len(acknowledged), len(lost), window, oldest_lost, duplicates, resent_bundles,
                      batches_with_resent, len(normal), len(set(normal) & set(counts)), len(terminated),
                      len(set(terminated) & set(counts)), len(batches), len(counts)),
                  flush=True)
            for tag, (left, numbers) in left_at_exit.items():
                missing = [n for n in numbers if n not in counts]
                if left:
                    print("kill test: %s: the app said %d calls were left at its exit; %d of its events are missing"
                          % (tag, left, len(missing)), flush=True)
                if len(missing) > left:
                    failures.append("%s: %d acknowledged events never arrived, and the app said %d were left"
                                    % (tag, len(missing), left))
            limited = daily_limit_reached(logs)
            if limited:
                failures.append("a daily event limit dropped events (logs: %s); the events counted lost include them"
                                % ", ".join(limited))
            if missing_required:
                failures.append("%d events acknowledged more than %d acknowledgements before a kill never arrived "
                                "(first: %s)" % (len(missing_required), window, missing_required[:10]))
            if unexplained != 0:
                failures.append("%d duplicates did not come in a bundle sent again whole" % unexplained)
            if batches_with_resent > args.kills:
                failures.append("%d batches sent bundles again after %d kills" % (batches_with_resent, args.kills))
        finally:
            server.stop()
            if args.keep:
                shutil.copytree(work, args.keep, dirs_exist_ok=True)
        for failure in failures:
            print("kill test: FAILED: " + failure, flush=True)
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

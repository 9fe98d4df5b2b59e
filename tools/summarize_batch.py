#!/usr/bin/env python3
"""Summarises an uploaded batch for the main job: one line per event (its name and the caller's
parameters, in time order), the user properties, then the totals.

Usage: summarize_batch.py BATCH_TEXT [BATCH_TEXT ...]
Each BATCH_TEXT is a MeasurementBatch as protoc --decode prints it. Parameters and properties
whose names begin with "_" are the engine's own and are left out of the lines (properties are
counted).
"""

import re
import sys

# The engine's own events that a reader of the summary meets in every run.
AUTOMATIC_EVENTS = {"_f": "first open", "_s": "session start", "_e": "engagement", "_vs": "screen view"}
TOKEN = re.compile(r'\s*(?:(\})|([A-Za-z_][A-Za-z0-9_]*)\s*(\{|:\s*("(?:[^"\\]|\\.)*"|[^\s]+)))')


def unescape(text):
    """Undoes protoc's C-style string escapes (octal bytes, \\n, \\", ...) and decodes UTF-8."""
    out = bytearray()
    i = 0
    raw = text.encode("utf-8")
    while i < len(raw):
        c = raw[i]
        if c != 0x5C:
            out.append(c)
            i += 1
            continue
        nxt = chr(raw[i + 1])
        if nxt in "01234567":
            j = i + 1
            while j < len(raw) and j < i + 4 and chr(raw[j]) in "01234567":
                j += 1
            out.append(int(raw[i + 1:j], 8) & 0xFF)
            i = j
            continue
        out.extend({"n": b"\n", "r": b"\r", "t": b"\t"}.get(nxt, nxt.encode()))
        i += 2
    return out.decode("utf-8", "replace")


def parse(text):
    """Parses protobuf text into nested dicts: each field name maps to the list of its values."""
    root = {}
    stack = [root]
    pos = 0
    while True:
        while pos < len(text) and text[pos].isspace():
            pos += 1
        if pos >= len(text):
            break
        match = TOKEN.match(text, pos)
        if not match:
            raise ValueError("cannot read the decoded batch near: %r" % text[pos:pos + 40])
        pos = match.end()
        close, name, opener, value = match.groups()
        if close:
            stack.pop()
        elif opener == "{":
            child = {}
            stack[-1].setdefault(name, []).append(child)
            stack.append(child)
        else:
            stack[-1].setdefault(name, []).append(unescape(value[1:-1]) if value.startswith('"') else value)
    return root


def first(message, name, default=None):
    values = message.get(name)
    return values[0] if values else default


def number(text):
    try:
        value = float(text)
    except ValueError:
        return text
    return str(int(value)) if value.is_integer() and abs(value) < 1e15 else repr(value)


def value_text(param):
    for key in ("string_value", "int_value", "double_value", "float_value"):
        if key in param:
            value = first(param, key)
            return repr(value) if key == "string_value" else number(value)
    items = param.get("param_value", [])
    return "[" + ", ".join("{" + ", ".join(param_text(p) for p in item.get("param_value", [])) + "}"
                           for item in items) + "]"


def param_text(param):
    return "%s=%s" % (first(param, "name", "?"), value_text(param))


def main(paths):
    events, properties, bundles = [], {}, 0
    for path in paths:
        with open(path, encoding="utf-8") as f:
            batch = parse(f.read())
        for bundle in batch.get("bundles", []):
            bundles += 1
            for event in bundle.get("events", []):
                events.append((int(first(event, "timestamp", "0")), event))
            for attribute in bundle.get("user_attributes", []):
                name = first(attribute, "name", "?")
                stamp = int(first(attribute, "set_timestamp", "0"))
                if name not in properties or properties[name][0] <= stamp:
                    properties[name] = (stamp, attribute)
    events.sort(key=lambda pair: pair[0])
    width = max([len(first(e, "name", "?")) for _, e in events] + [1])
    for _, event in events:
        params = [param_text(p) for p in event.get("params", []) if not first(p, "name", "").startswith("_")]
        label = AUTOMATIC_EVENTS.get(first(event, "name", ""))
        if label:
            params.insert(0, "(%s)" % label)
        print(("  event  %-*s  %s" % (width, first(event, "name", "?"), "  ".join(params))).rstrip())
    own = sorted(name for name in properties if not name.startswith("_"))
    for name in own:
        print("  user property  %s = %s" % (name, value_text(properties[name][1])))
    engine_own = len(properties) - len(own)
    if engine_own:
        print("  (and %d user properties of the engine's own)" % engine_own)
    print("EVENTS %d BUNDLES %d" % (len(events), bundles))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env python3
"""A local collection server for running the app on this machine.

It answers the app's configuration request with the configuration given (serialised protobuf
bytes), records every upload batch as a file, and stands in for the links service (short links
made from long ones, and resolved back). It listens on 127.0.0.1 only.

Usage: collection_server.py --config FILE --records DIR [--port N] [--ready FILE]
  --port    the port to listen on (0, or a busy port: a free one is taken); default 8719
  --ready   a file the server writes its port to once it listens
Records: DIR/batch-<n>.bin (the upload's body, as sent or gunzipped), DIR/uploads.log (one line
per upload: "<n> <bytes> <unix time>").
"""

import argparse
import gzip
import hashlib
import http.server
import json
import os
import socketserver
import sys
import threading
import time
import urllib.parse

MAX_BODY_BYTES = 16 * 1024 * 1024


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, config, records):
        super().__init__(address, Handler)
        self.config = config
        self.records = records
        self.lock = threading.Lock()
        self.uploads = 0
        self.short_links = {}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        with open(os.path.join(self.server.records, "requests.log"), "a") as log:
            log.write("%s %s\n" % (time.strftime("%H:%M:%S"), fmt % args))

    def answer(self, status, body=b"", content_type="application/octet-stream", headers=()):
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        if body:
            self.send_header("Content-Type", content_type)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length < 0 or length > MAX_BODY_BYTES:
            return None
        data = self.rfile.read(length)
        if (self.headers.get("Content-Encoding") or "").lower() == "gzip":
            data = gzip.decompress(data)
        return data

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path.startswith("/config/app/"):
            self.answer(200, self.server.config, "application/x-protobuf",
                        [("ETag", '"local-1"'), ("Last-Modified", "Thu, 01 Jan 2026 00:00:00 GMT")])
        elif url.path == "/v1/resolve":
            short = dict(urllib.parse.parse_qsl(url.query)).get("shortLink", "")
            with self.server.lock:
                long_link = self.server.short_links.get(short)
            if long_link is None:
                self.answer(404)
                return
            link = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(long_link).query)).get("link", "")
            self.answer(200, json.dumps({"link": link}).encode(), "application/json")
        else:
            self.answer(404)

    def do_POST(self):
        url = urllib.parse.urlsplit(self.path)
        data = self.body()
        if data is None:
            self.answer(413)
            return
        if url.path == "/a":
            with self.server.lock:
                self.server.uploads += 1
                number = self.server.uploads
                path = os.path.join(self.server.records, "batch-%d.bin" % number)
                with open(path + ".tmp", "wb") as f:
                    f.write(data)
                os.replace(path + ".tmp", path)
                with open(os.path.join(self.server.records, "uploads.log"), "a") as log:
                    log.write("%d %d %.3f\n" % (number, len(data), time.time()))
            self.answer(204)
        elif url.path == "/v1/shortLinks":
            try:
                long_link = json.loads(data)["longDynamicLink"]
                parts = urllib.parse.urlsplit(long_link)
            except (ValueError, KeyError, TypeError):
                self.answer(400)
                return
            code = hashlib.sha256(long_link.encode()).hexdigest()[:8]
            short = "%s://%s/%s" % (parts.scheme, parts.netloc, code)
            with self.server.lock:
                self.server.short_links[short] = long_link
            self.answer(200, json.dumps({"shortLink": short, "warning": []}).encode(), "application/json")
        else:
            self.answer(404)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--config", required=True)
    parser.add_argument("--records", required=True)
    parser.add_argument("--port", type=int, default=8719)
    parser.add_argument("--ready")
    args = parser.parse_args()
    with open(args.config, "rb") as f:
        config = f.read()
    os.makedirs(args.records, exist_ok=True)
    try:
        server = Server(("127.0.0.1", args.port), config, args.records)
    except OSError:
        server = Server(("127.0.0.1", 0), config, args.records)
    if args.ready:
        with open(args.ready + ".tmp", "w") as f:
            f.write(str(server.server_address[1]))
        os.replace(args.ready + ".tmp", args.ready)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())

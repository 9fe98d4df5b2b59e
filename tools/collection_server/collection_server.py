#!/usr/bin/env python3
"""A local collection server for running the app on this machine.

It answers the app's configuration request with the configuration given (serialised protobuf
bytes), records every upload batch as a file, and stands in for the links service (short links
made from long ones, and resolved back). With --forward it answers nothing itself: every request
goes on to the given server and its answer comes back to the app, and the uploads and answers are
recorded the same way. It listens on 127.0.0.1 only.

Usage: collection_server.py (--config FILE | --forward URL) --records DIR [--port N] [--ready FILE]
  --forward the collection server that answers instead (http or https URL)
  --port    the port to listen on (0, or a busy port: a free one is taken); default 8719
  --ready   a file the server writes its port to once it listens
Records: DIR/batch-<n>.bin (the upload's body, as sent or gunzipped), DIR/uploads.log (one line
per upload: "<n> <bytes> <unix time> <answer>"), DIR/failures.log (one line per request the
forwarded-to server did not answer: "<method> <path> <reason>"). The answer is the HTTP status,
or "unanswered" when the forwarded-to server gave none.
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
import urllib.error
import urllib.parse
import urllib.request

MAX_BODY_BYTES = 16 * 1024 * 1024
FORWARD_TIMEOUT_SECONDS = 20
# No proxy from the environment: the forwarded-to server is reached directly.
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))
# Headers that belong to one connection and are not passed on.
HOP_HEADERS = {"connection", "keep-alive", "transfer-encoding", "content-length", "host",
               "proxy-connection", "te", "trailer", "upgrade"}


class IncompleteBody(EOFError):
    """A request whose connection ended before its whole body (Content-Length) arrived."""


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, config, records, forward=None):
        super().__init__(address, Handler)
        self.config = config
        self.forward = forward.rstrip("/") if forward else None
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

    def raw_body(self):
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            return None
        if length < 0 or length > MAX_BODY_BYTES:
            return None
        data = self.rfile.read(length)
        if len(data) < length:
            # The client went away mid-request (an app killed while it sent): what came is not the
            # request it made, so nothing of it is recorded or passed on.
            raise IncompleteBody("the request ended %d bytes into a body of %d" % (len(data), length))
        return data

    def body(self):
        data = self.raw_body()
        if data is not None and (self.headers.get("Content-Encoding") or "").lower() == "gzip":
            data = gzip.decompress(data)
        return data

    def record_upload(self, data, answer):
        with self.server.lock:
            self.server.uploads += 1
            number = self.server.uploads
            path = os.path.join(self.server.records, "batch-%d.bin" % number)
            with open(path + ".tmp", "wb") as f:
                f.write(data)
            os.replace(path + ".tmp", path)
            with open(os.path.join(self.server.records, "uploads.log"), "a") as log:
                log.write("%d %d %.3f %s\n" % (number, len(data), time.time(), answer))

    def pass_on(self, method):
        """Sends the request on to the forwarded-to server and its answer back to the app."""
        try:
            raw = self.raw_body() if method == "POST" else b""
        except IncompleteBody:
            self.close_connection = True
            return
        if raw is None:
            self.answer(413)
            return
        headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP_HEADERS}
        request = urllib.request.Request(self.server.forward + self.path, data=raw if method == "POST" else None,
                                         headers=headers, method=method)
        status, body, answer_headers, failure = None, b"", [], None
        try:
            with OPENER.open(request, timeout=FORWARD_TIMEOUT_SECONDS) as response:
                status, body, answer_headers = response.status, response.read(), response.getheaders()
        except urllib.error.HTTPError as error:
            status, body, answer_headers = error.code, error.read(), error.headers.items()
        except (urllib.error.URLError, OSError, ValueError) as error:
            failure = str(getattr(error, "reason", error))
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/a" and method == "POST":
            data = raw
            if (self.headers.get("Content-Encoding") or "").lower() == "gzip":
                try:
                    data = gzip.decompress(raw)
                except (OSError, EOFError):
                    pass
            self.record_upload(data, status if failure is None else "unanswered")
        if failure is not None:
            with self.server.lock:
                with open(os.path.join(self.server.records, "failures.log"), "a") as log:
                    log.write("%s %s %s\n" % (method, url.path, failure.replace("\n", " ")))
            self.answer(502)
            return
        kept = [(k, v) for k, v in answer_headers
                if k.lower() not in HOP_HEADERS and k.lower() != "content-type"]
        content_type = dict((k.lower(), v) for k, v in answer_headers).get("content-type",
                                                                          "application/octet-stream")
        self.answer(status, body, content_type, kept)

    def do_GET(self):
        if self.server.forward:
            self.pass_on("GET")
            return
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
        if self.server.forward:
            self.pass_on("POST")
            return
        url = urllib.parse.urlsplit(self.path)
        try:
            data = self.body()
        except IncompleteBody:
            self.close_connection = True
            return
        except (OSError, EOFError):
            data = None
        if data is None:
            self.answer(413)
            return
        if url.path == "/a":
            self.record_upload(data, 204)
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
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--config")
    source.add_argument("--forward")
    parser.add_argument("--records", required=True)
    parser.add_argument("--port", type=int, default=8719)
    parser.add_argument("--ready")
    args = parser.parse_args()
    config = b""
    if args.config:
        with open(args.config, "rb") as f:
            config = f.read()
    os.makedirs(args.records, exist_ok=True)
    try:
        server = Server(("127.0.0.1", args.port), config, args.records, args.forward)
    except OSError:
        server = Server(("127.0.0.1", 0), config, args.records, args.forward)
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

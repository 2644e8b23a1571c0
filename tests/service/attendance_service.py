#!/usr/bin/python3
"""A local, scriptable HTTPS attendance service for tests and demos.

Listens on 127.0.0.1 only, with a throw-away CA made at start. Answers the two stamp
endpoints, records every request it receives and can be told, per path and per request,
which status to answer, how slowly, or to drop the connection. See README.md beside this
file for the command line and the control API.
"""

import argparse
import datetime
import html
import http.server
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

STAMP_PATHS = {
    "/api/osx/v1/stamp/arrival": "arrival",
    "/api/osx/v1/stamp/leaving": "leaving",
}
CONTROL_PREFIX = "/_control/"
DROP_MODES = ("before-status", "mid-body")
STREAM_MODES = ("endless", "trickle")
# A held request is answered after this long even if nobody releases it, so that a test that
# forgets to release cannot keep a handler thread forever. A trickling body ends its connection
# after this long too.
HOLD_LIMIT_SECONDS = 300.0
# An endless body is cut (the connection closed without the last chunk) after this many bytes, so
# that a client that keeps every byte it gets cannot take the whole machine's memory.
ENDLESS_LIMIT_BYTES = 1 << 30
ENDLESS_CHUNK = b"x" * 65536


class ServiceError(Exception):
    pass


# --- certificates -----------------------------------------------------------------------------


def run_openssl(*args):
    result = subprocess.run(["openssl", *args], stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    if result.returncode != 0:
        raise ServiceError("openssl %s failed: %s" % (args[0], result.stderr.decode(errors="replace")))


def make_certificates(state_dir, cert_host, address="127.0.0.1"):
    """Writes state_dir/ca.pem, server.pem and server.key; the CA's key never outlives this call."""
    if cert_host is not None:
        names = ["DNS:" + cert_host]
    elif address == "127.0.0.1":
        names = ["IP:127.0.0.1", "DNS:localhost"]
    else:
        names = ["IP:" + address]
    common_name = address if cert_host is None else cert_host
    ca_pem = os.path.join(state_dir, "ca.pem")
    server_pem = os.path.join(state_dir, "server.pem")
    server_key = os.path.join(state_dir, "server.key")
    with tempfile.TemporaryDirectory(prefix="attendance-ca-") as work:
        ca_key = os.path.join(work, "ca.key")
        csr = os.path.join(work, "server.csr")
        extensions = os.path.join(work, "server.ext")
        run_openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", ca_key, "-out", os.path.join(work, "ca.pem"),
                    "-days", "2", "-subj", "/CN=Attendance service test CA %d" % os.getpid(),
                    "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        run_openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", server_key, "-out", csr, "-subj", "/CN=" + common_name)
        with open(extensions, "w", encoding="ascii") as out:
            out.write("basicConstraints=critical,CA:FALSE\n")
            out.write("keyUsage=critical,digitalSignature\n")
            out.write("extendedKeyUsage=serverAuth\n")
            out.write("subjectAltName=" + ",".join(names) + "\n")
        run_openssl("x509", "-req", "-in", csr, "-CA", os.path.join(work, "ca.pem"),
                    "-CAkey", ca_key, "-CAcreateserial", "-days", "2", "-out", server_pem,
                    "-extfile", extensions)
        write_atomically(ca_pem, read_bytes(os.path.join(work, "ca.pem")))
    return ca_pem, server_pem, server_key


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write_atomically(path, data):
    temporary = path + ".tmp"
    with open(temporary, "wb") as out:
        out.write(data)
        out.flush()
        os.fsync(out.fileno())
    os.replace(temporary, path)


# --- rules and records ------------------------------------------------------------------------


class Rule:
    """One scripted answer; serves `times` requests (None: every request) whose path matches."""

    def __init__(self, rule):
        if not isinstance(rule, dict):
            raise ServiceError("a rule is a JSON object")
        known = {"path", "status", "body", "headers", "delay", "drop", "slow_body", "times", "hold",
                 "stream"}
        unknown = set(rule) - known
        if unknown:
            raise ServiceError("unknown rule fields: " + ", ".join(sorted(unknown)))
        self.path = rule.get("path", "*")
        self.status = rule.get("status", 200)
        self.body = rule.get("body")
        self.headers = rule.get("headers", [])
        self.delay = rule.get("delay", 0)
        self.drop = rule.get("drop")
        self.slow_body = rule.get("slow_body", 0)
        self.times = rule.get("times")
        self.hold = rule.get("hold", False)
        self.stream = rule.get("stream")
        if isinstance(self.headers, dict):
            self.headers = list(self.headers.items())
        if not isinstance(self.path, str) or not (self.path == "*" or self.path.startswith("/")):
            raise ServiceError("path must be \"*\" or start with /")
        if not isinstance(self.status, int) or not 200 <= self.status <= 599:
            raise ServiceError("status must be an integer from 200 to 599")
        if self.body is not None and not isinstance(self.body, str):
            raise ServiceError("body must be text")
        if not all(isinstance(h, (list, tuple)) and len(h) == 2 and all(isinstance(x, str) for x in h)
                   for h in self.headers):
            raise ServiceError("headers must be an object or a list of [name, value]")
        if not isinstance(self.delay, (int, float)) or self.delay < 0:
            raise ServiceError("delay must be a number of seconds >= 0")
        if self.drop is not None and self.drop not in DROP_MODES:
            raise ServiceError("drop must be one of " + ", ".join(DROP_MODES))
        if not isinstance(self.slow_body, (int, float)) or self.slow_body < 0:
            raise ServiceError("slow_body must be a number of seconds >= 0")
        if self.times is not None and (not isinstance(self.times, int) or self.times < 1):
            raise ServiceError("times must be a positive integer")
        if not isinstance(self.hold, bool):
            raise ServiceError("hold must be true or false")
        if self.stream is not None:
            if self.stream not in STREAM_MODES:
                raise ServiceError("stream must be one of " + ", ".join(STREAM_MODES))
            if self.drop is not None or self.status in (204, 304):
                raise ServiceError("stream needs a status with a body and no drop")

    def matches(self, path):
        return self.path == "*" or self.path == path


class State:
    """Everything the handler threads share, behind one lock."""

    def __init__(self, state_dir):
        self.lock = threading.Condition()
        self.rules = []
        self.records = []
        self.next_sequence = 1
        self.release_generation = 0
        self.requests_path = os.path.join(state_dir, "requests.jsonl")
        self.requests_file = open(self.requests_path, "a", encoding="utf-8")

    def add_rules(self, rules):
        added = [Rule(rule) for rule in rules]
        with self.lock:
            self.rules.extend(added)
            return len(self.rules)

    def take_rule(self, path):
        with self.lock:
            for rule in self.rules:
                if rule.matches(path):
                    if rule.times is not None:
                        rule.times -= 1
                        if rule.times == 0:
                            self.rules.remove(rule)
                    return rule
            return None

    def record(self, fields):
        with self.lock:
            line = dict(fields, seq=self.next_sequence)
            self.next_sequence += 1
            self.requests_file.write(json.dumps(line, ensure_ascii=False) + "\n")
            self.requests_file.flush()
            # Known only later, so kept in memory and reported by /_control/requests alone.
            record = dict(line, answered=False, closed=False, body_sent=0)
            self.records.append(record)
            return record

    def update(self, record, **fields):
        with self.lock:
            record.update(fields)

    def snapshot(self):
        with self.lock:
            return [dict(r) for r in self.records]

    def reset(self):
        with self.lock:
            self.rules.clear()
            self.records.clear()
            self.requests_file.truncate(0)
            self.requests_file.seek(0)
            self.release_generation += 1
            self.lock.notify_all()

    def release(self):
        with self.lock:
            self.release_generation += 1
            self.lock.notify_all()

    def wait_for_release(self):
        with self.lock:
            generation = self.release_generation
            self.lock.wait_for(lambda: self.release_generation != generation, HOLD_LIMIT_SECONDS)


# --- HTTP -------------------------------------------------------------------------------------


def default_body(kind, query, serial):
    tim = urllib.parse.parse_qs(query, keep_blank_values=True).get("tim", [""])[0]
    return json.dumps({"result": "ok", "kind": kind, "tim": tim, "serial": serial})


class Handler(http.server.BaseHTTPRequestHandler):
    # Answers go out as written, not held back for the client's delayed ACK.
    disable_nagle_algorithm = True
    protocol_version = "HTTP/1.1"
    server_version = "AttendanceService/1"
    sys_version = ""
    # Ends keep-alive connections that a client leaves open and idle.
    timeout = 60

    def setup(self):
        super().setup()
        self.connection_records = []

    def finish(self):
        for record in self.connection_records:
            self.server.state.update(record, closed=True)
        try:
            super().finish()
        except OSError:
            pass

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_PUT(self):
        self.dispatch()

    def do_DELETE(self):
        self.dispatch()

    def do_PATCH(self):
        self.dispatch()

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def dispatch(self):
        url = urllib.parse.urlsplit(self.path)
        body = self.read_body()
        if url.path.startswith(CONTROL_PREFIX):
            self.control(url, body)
        elif url.path == "/" and self.command == "GET":
            self.send_text(200, self.server.page(), "text/html; charset=utf-8")
        else:
            self.stamp(url, body)

    # The stamp endpoints, and every other path that is neither the page nor the control API.
    def stamp(self, url, body):
        kind = STAMP_PATHS.get(url.path)
        serial = self.headers.get("X-OSX-NUMBER")
        rule = self.server.state.take_rule(url.path)
        if rule is not None:
            status = rule.status
            text = rule.body if rule.body is not None else default_body(kind, url.query, serial)
        elif kind is None:
            status, text = 404, json.dumps({"result": "not found"})
        elif self.command != "POST":
            status, text = 405, json.dumps({"result": "method not allowed"})
        else:
            status, text = 200, default_body(kind, url.query, serial)
        params = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        record = self.server.state.record({
            "time": time.time(),
            "method": self.command,
            "path": url.path,
            "query": url.query,
            "kind": kind,
            "tim": params.get("tim", [None])[0],
            "serial": serial,
            "headers": [[name, value] for name, value in self.headers.items()],
            "body_length": len(body),
            "status": None if rule is not None and rule.drop == "before-status" else status,
            "drop": rule.drop if rule is not None else None,
            "stream": rule.stream if rule is not None else None,
        })
        self.connection_records.append(record)

        if rule is not None and rule.hold:
            self.server.state.wait_for_release()
        if rule is not None and rule.delay:
            time.sleep(rule.delay)
        if rule is not None and rule.drop == "before-status":
            self.drop_connection()
            return
        if rule is not None and rule.stream is not None:
            self.stream_body(rule, status, record)
            return
        payload = text.encode("utf-8")
        if rule is not None and rule.drop == "mid-body" and len(payload) < 2:
            payload = b"partial answer"
        no_body = status in (204, 304)
        self.send_response(status)
        for name, value in (rule.headers if rule is not None else []):
            self.send_header(name, value)
        if not no_body:
            self.send_header("Content-Type", "application/json; charset=utf-8")
            self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.flush()
        if no_body:
            payload = b""
        if rule is not None and rule.drop == "mid-body":
            self.wfile.write(payload[: len(payload) // 2])
            self.wfile.flush()
            self.server.state.update(record, body_sent=len(payload) // 2)
            self.drop_connection()
            return
        if rule is not None and rule.slow_body and payload:
            for index in range(len(payload)):
                if index:
                    time.sleep(rule.slow_body)
                self.wfile.write(payload[index:index + 1])
                self.wfile.flush()
        else:
            self.wfile.write(payload)
            self.wfile.flush()
        self.server.state.update(record, answered=True, body_sent=len(payload))

    def stream_body(self, rule, status, record):
        """A chunked body that never ends: as fast as the client reads ("endless") or one byte
        every slow_body seconds ("trickle"), until the client closes the connection or a limit
        of the service's own is reached; then the connection is closed without the last chunk.
        body_sent counts the body bytes written so far."""
        self.send_response(status)
        for name, value in rule.headers:
            self.send_header(name, value)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        self.wfile.flush()
        sent = 0
        interval = rule.slow_body or 1.0
        deadline = time.monotonic() + HOLD_LIMIT_SECONDS
        try:
            while True:
                if rule.stream == "endless":
                    if sent >= ENDLESS_LIMIT_BYTES:
                        break
                    data = ENDLESS_CHUNK
                else:
                    if sent and time.monotonic() + interval > deadline:
                        break
                    if sent:
                        time.sleep(interval)
                    data = b"x"
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                self.wfile.flush()
                sent += len(data)
                self.server.state.update(record, body_sent=sent)
        except OSError:
            pass
        self.drop_connection()

    def drop_connection(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def control(self, url, body):
        state = self.server.state
        name = url.path[len(CONTROL_PREFIX):]
        try:
            if name == "script" and self.command == "POST":
                rules = json.loads(body.decode("utf-8") or "null")
                count = state.add_rules(rules if isinstance(rules, list) else [rules])
                self.send_json(200, {"rules": count})
            elif name == "reset" and self.command == "POST":
                state.reset()
                self.send_json(200, {"result": "ok"})
            elif name == "release" and self.command == "POST":
                state.release()
                self.send_json(200, {"result": "ok"})
            elif name == "requests" and self.command == "GET":
                self.send_json(200, state.snapshot())
            elif name == "shutdown" and self.command == "POST":
                self.send_json(200, {"result": "ok"})
                self.close_connection = True
                threading.Thread(target=self.server.shutdown, daemon=True).start()
            else:
                self.send_json(404, {"error": "no such control call: %s %s" % (self.command, url.path)})
        except (ServiceError, ValueError) as error:
            self.send_json(400, {"error": str(error)})

    def send_json(self, status, value):
        self.send_text(status, json.dumps(value, ensure_ascii=False), "application/json; charset=utf-8")

    def send_text(self, status, text, content_type):
        payload = text.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(payload)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(payload)
        self.wfile.flush()


class Server(http.server.ThreadingHTTPServer):
    # Benchmarks open hundreds of connections at once; Python's default backlog of 5 drops SYNs.
    request_queue_size = 1024
    # Held and delayed handlers must not keep the process alive once it is told to stop.
    daemon_threads = True

    def __init__(self, address, port, state, tls_context):
        self.state = state
        self.tls_context = tls_context
        # Never 0.0.0.0: the service is for this machine only (or, for a benchmark, for a
        # network namespace's private link).
        super().__init__((address, port), Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, on the connection's own thread, so that a client that
        # never completes it cannot hold up accepting others.
        request.settimeout(Handler.timeout)
        try:
            connection = self.tls_context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as error:
            sys.stderr.write("TLS handshake with %s:%d failed: %s\n" % (*client_address, error))
            return
        try:
            self.RequestHandlerClass(connection, client_address, self)
        finally:
            connection.close()

    def handle_error(self, request, client_address):
        sys.stderr.write("connection from %s:%d ended: %s\n" % (*client_address, sys.exc_info()[1]))

    def page(self):
        by_serial = {}
        for record in self.state.snapshot():
            if record["kind"] is not None:
                by_serial.setdefault(record["serial"] or "(none)", []).append(record)
        parts = ["<!DOCTYPE html><html><head><meta charset=\"utf-8\">",
                 "<meta http-equiv=\"refresh\" content=\"5\">",
                 "<title>Attendance service</title></head><body><h1>Stamps received</h1>"]
        if not by_serial:
            parts.append("<p>No stamps yet.</p>")
        for serial, records in sorted(by_serial.items()):
            parts.append("<h2>%s</h2><table border=\"1\"><tr><th>#</th><th>received</th>"
                         "<th>kind</th><th>tim</th><th>status</th></tr>" % html.escape(serial))
            for r in records:
                received = datetime.datetime.fromtimestamp(r["time"]).strftime("%Y-%m-%d %H:%M:%S")
                status = r["status"] if r["status"] is not None else "dropped"
                parts.append("<tr><td>%d</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td></tr>" % (
                    r["seq"], received, html.escape(r["kind"]), html.escape(r["tim"] or ""),
                    html.escape(str(status))))
            parts.append("</table>")
        parts.append("</body></html>")
        return "".join(parts)


def stop_at_end_of_input():
    while sys.stdin.buffer.read1(4096):
        pass
    os.kill(os.getpid(), signal.SIGTERM)


def main():
    parser = argparse.ArgumentParser(description="Local HTTPS attendance service for tests.")
    parser.add_argument("--state-dir", required=True,
                        help="folder for ca.pem, port, requests.jsonl and the server's key")
    parser.add_argument("--address", default="127.0.0.1",
                        help="the one address to listen on (default 127.0.0.1); another goes into "
                        "the certificate as its only name, unless --cert-host is given")
    parser.add_argument("--port", type=int, default=0, help="port (0: any free one)")
    parser.add_argument("--cert-host", default=None,
                        help="the only name in the server certificate (default: 127.0.0.1 and localhost)")
    parser.add_argument("--stop-on-stdin-eof", action="store_true",
                        help="stop when standard input reaches its end (the parent has gone)")
    args = parser.parse_args()

    state_dir = os.path.abspath(args.state_dir)
    os.makedirs(state_dir, exist_ok=True)
    port_file = os.path.join(state_dir, "port")
    if os.path.exists(port_file):
        os.remove(port_file)

    _, server_pem, server_key = make_certificates(state_dir, args.cert_host, args.address)
    tls_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls_context.load_cert_chain(server_pem, server_key)

    server = Server(args.address, args.port, State(state_dir), tls_context)

    def stop(signum, frame):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    if args.stop_on_stdin_eof:
        threading.Thread(target=stop_at_end_of_input, daemon=True).start()
    try:
        # Last: readers that see the port file may connect at once.
        write_atomically(port_file, b"%d\n" % server.server_address[1])
        sys.stderr.write("attendance service on https://%s:%d/\n" % server.server_address[:2])
        sys.stderr.flush()
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()
        try:
            os.remove(port_file)
        except OSError:
            pass


if __name__ == "__main__":
    try:
        main()
    except ServiceError as error:
        sys.stderr.write("attendance service: %s\n" % error)
        sys.exit(1)

#!/usr/bin/env python3
"""Stand-in container engine: the few Docker Engine API routes the node's web-renderer
collectors read, served over HTTP/1.1 on a Unix socket, with control routes that script the
containers and inject faults. Python 3 standard library only.

    python3 engine.py --socket /tmp/engine.sock [--api-version 1.43]

Engine routes (each also under a "/v<version>" prefix):
    GET /_ping                                  "OK", header API-Version
    GET /containers/json?all=1                  [{"Id", "Names", "State"}], stopped ones only with all=1
    GET /containers/<id>/stats?stream=false     one statistics sample
    GET /containers/<id>/json                   {"Id", "Name", "State": {"Running", "Status"}}
Control routes (not counted):
    POST /_control/containers   {"containers": [spec, ...]}  replaces the list
    POST /_control/container    spec                         adds or replaces one by "id"
    POST /_control/faults       {"<route>": "<fault>"}       route: ping|list|stats|inspect|*,
                                                             fault: 500|empty|malformed|hang|endless|null removes
    GET  /_control/requests     {"count": N, "requests": [{"method", "path"}]}
    POST /_control/reset        no containers, faults or requests; hung requests end
A container spec: {"id", "names": ["/name"], "running": bool, "read": text,
    "cpu": {"total", "system", "pretotal", "presystem", "online_cpus"},
    "memory": {"usage", "limit"}, "networks": {"eth0": {"rx_bytes", "tx_bytes"}}}
"""

import argparse
import http.server
import json
import os
import re
import signal
import socketserver
import sys
import threading
import urllib.parse

VERSION_PREFIX = re.compile(r"^/v[0-9]+(\.[0-9]+)*(/.*)$")
STATS = re.compile(r"^/containers/([^/]+)/stats$")
INSPECT = re.compile(r"^/containers/([^/]+)/json$")


class State:
    def __init__(self, api_version):
        self.lock = threading.Lock()
        self.api_version = api_version
        self.containers = []
        self.faults = {}
        self.requests = []
        self.release = threading.Event()

    def reset(self):
        with self.lock:
            self.containers = []
            self.faults = {}
            self.requests = []
            old, self.release = self.release, threading.Event()
        old.set()

    def find(self, ident):
        for c in self.containers:
            if c.get("id") == ident:
                return c
        return None


def stats_body(c):
    """Exactly the Engine API fields the node reads."""
    cpu = c.get("cpu", {})
    mem = c.get("memory", {})
    return {
        "read": c.get("read", "2026-01-01T00:00:00.000000000Z"),
        "cpu_stats": {
            "cpu_usage": {"total_usage": cpu.get("total", 0)},
            "system_cpu_usage": cpu.get("system", 0),
            "online_cpus": cpu.get("online_cpus", 1),
        },
        "precpu_stats": {
            "cpu_usage": {"total_usage": cpu.get("pretotal", 0)},
            "system_cpu_usage": cpu.get("presystem", 0),
        },
        "memory_stats": {"usage": mem.get("usage", 0), "limit": mem.get("limit", 0)},
        "networks": {
            name: {"rx_bytes": n.get("rx_bytes", 0), "tx_bytes": n.get("tx_bytes", 0)}
            for name, n in c.get("networks", {}).items()
        },
    }


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "tarnwell-engine-standin"

    def log_message(self, fmt, *args):  # quiet: the tests read the request log instead
        pass

    @property
    def state(self):
        return self.server.state

    def address_string(self):  # a Unix socket peer has no host
        return "unix"

    def send(self, status, body, content_type="application/json", headers=None):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def read_json(self):
        n = int(self.headers.get("Content-Length") or 0)
        if n > 1 << 20:
            raise ValueError("body too large")
        return json.loads(self.rfile.read(n) or b"{}")

    def do_POST(self):
        path = urllib.parse.urlsplit(self.path).path
        try:
            body = self.read_json()
        except ValueError as e:
            self.send(400, {"message": str(e)})
            return
        st = self.state
        if path == "/_control/containers":
            with st.lock:
                st.containers = list(body.get("containers", []))
        elif path == "/_control/container":
            with st.lock:
                st.containers = [c for c in st.containers if c.get("id") != body.get("id")] + [body]
        elif path == "/_control/faults":
            with st.lock:
                for k, v in body.items():
                    if v is None:
                        st.faults.pop(k, None)
                    else:
                        st.faults[k] = str(v)
                if not {"hang", "endless"} & set(st.faults.values()):
                    old, st.release = st.release, threading.Event()
                    old.set()
        elif path == "/_control/reset":
            st.reset()
        else:
            self.send(404, {"message": "page not found"})
            return
        self.send(200, {"ok": True})

    def do_GET(self):
        parts = urllib.parse.urlsplit(self.path)
        path, query = parts.path, urllib.parse.parse_qs(parts.query)
        st = self.state
        if path == "/_control/requests":
            with st.lock:
                self.send(200, {"count": len(st.requests), "requests": list(st.requests)})
            return
        m = VERSION_PREFIX.match(path)
        if m:
            path = m.group(2)
        with st.lock:
            st.requests.append({"method": "GET", "path": self.path})
        route, ident = None, None
        if path == "/_ping":
            route = "ping"
        elif path == "/containers/json":
            route = "list"
        elif STATS.match(path):
            route, ident = "stats", STATS.match(path).group(1)
        elif INSPECT.match(path):
            route, ident = "inspect", INSPECT.match(path).group(1)
        if route is None:
            self.send(404, {"message": "page not found"})
            return
        with st.lock:
            fault = st.faults.get(route) or st.faults.get("*")
            release = st.release
        if fault == "hang":
            release.wait(600)
            self.close_connection = True
            return
        if fault == "endless":
            # A head that declares a gigabyte, a few bytes of it, and no more until released.
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(1 << 30))
            self.end_headers()
            self.wfile.write(b'{"read": ')
            self.wfile.flush()
            release.wait(600)
            self.close_connection = True
            return
        if fault == "500":
            self.send(500, {"message": "injected engine failure"})
            return
        if fault == "empty":
            self.send(200, b"")
            return
        if fault == "malformed":
            self.send(200, b'{"read": "2026-01-01T00:00:00Z", "memory_stats": {"usage": ')
            return
        if route == "ping":
            self.send(200, b"OK", "text/plain", {"API-Version": st.api_version})
            return
        with st.lock:
            containers = [dict(c) for c in st.containers]
            c = st.find(ident) if ident else None
        if route == "list":
            show_all = query.get("all", ["0"])[0] in ("1", "true")
            self.send(200, [{"Id": c["id"], "Names": c.get("names", []),
                             "State": "running" if c.get("running") else "exited"}
                            for c in containers if show_all or c.get("running")])
            return
        if c is None:
            self.send(404, {"message": "No such container: " + ident})
            return
        if route == "stats":
            self.send(200, stats_body(c))
            return
        names = c.get("names", [])
        self.send(200, {"Id": c["id"], "Name": names[0] if names else "",
                        "State": {"Running": bool(c.get("running")),
                                  "Status": "running" if c.get("running") else "exited"}})


class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True
    allow_reuse_address = True


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--socket", required=True)
    ap.add_argument("--api-version", default="1.43")
    args = ap.parse_args(argv)
    if os.path.exists(args.socket):
        os.unlink(args.socket)
    server = Server(args.socket, Handler)
    server.state = State(args.api_version)

    def stop(signum, frame):
        server.state.release.set()
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGTERM, stop)
    print(json.dumps({"msg": "engine listening", "socket": args.socket, "api_version": args.api_version}),
          flush=True)
    try:
        server.serve_forever(poll_interval=0.1)
    finally:
        server.server_close()
        try:
            os.unlink(args.socket)
        except FileNotFoundError:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())

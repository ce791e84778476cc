"""The stand-in Zelkor manager: the HTTP API the node calls, plus a test-only control API
under /_control/ (README.md)."""

from __future__ import annotations

import collections
import datetime as dt
import errno
import json
import os
import re
import socket
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from . import vectors
from .calldata import Address, CalldataError, decode
from .execution import DEFAULT_LLM_ANSWER, Execution, Modules, Permits

MAX_BODY = 64 << 20
KEEP_RETIRED = 1024
KEEP_REQUESTS = 1000
RFC3339_SECONDS = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2})$")


class JsonLog:
    """One JSON object per line on stdout, the way the node reads the manager's log."""

    LEVELS = ("trace", "debug", "info", "warn", "error")

    def __init__(self, stream=None, level: str = "debug"):
        self.stream = stream or sys.stdout
        self.lock = threading.Lock()
        self.min = self.LEVELS.index(level)

    def __call__(self, severity: str, message: str, **fields) -> None:
        if self.LEVELS.index(severity) < self.min:
            return
        rec = {"time": dt.datetime.now(dt.timezone.utc).isoformat(timespec="milliseconds"),
               "severity": severity, "message": message}
        rec.update(fields)
        line = json.dumps(rec, default=str, separators=(",", ":")) + "\n"
        with self.lock:
            try:
                self.stream.write(line)
                self.stream.flush()
            except (BrokenPipeError, ValueError, OSError):
                pass


class BadRequest(Exception):
    pass


def _need(d: dict, key: str, types, what: str):
    if key not in d:
        raise BadRequest("%s: missing %r" % (what, key))
    v = d[key]
    if types is int:
        ok = isinstance(v, int) and not isinstance(v, bool)
    elif types is bytes:
        ok = isinstance(v, bytes) and not isinstance(v, Address)
    else:
        ok = isinstance(v, types)
    if not ok:
        raise BadRequest("%s: %r has the wrong kind" % (what, key))
    return v


RUN_KEYS = {"major", "message", "is_sync", "capture_output", "host_data", "max_execution_minutes",
            "timestamp", "host", "extra_args", "storage_pages", "code", "calldata"}
# Sent only by a run that has permissions (the schema query's read-only "r").
OPTIONAL_RUN_KEYS = {"permissions"}
MESSAGE_KEYS = {"contract_address", "sender_address", "origin_address", "chain_id", "value",
                "is_init", "datetime"}


def validate_run_request(body: bytes) -> dict:
    """The run request exactly as the node sends it: a calldata map of twelve keys, and
    "permissions" when the run has any."""
    try:
        req = decode(body)
    except CalldataError as e:
        raise BadRequest("run request is not a calldata value: %s" % e) from None
    if not isinstance(req, dict):
        raise BadRequest("run request is not a map")
    extra = set(req) - RUN_KEYS - OPTIONAL_RUN_KEYS
    if extra:
        raise BadRequest("run request: unexpected keys %s" % sorted(extra))
    if _need(req, "major", int, "run request") != 0:
        raise BadRequest("run request: major must be 0")
    msg = _need(req, "message", dict, "run request")
    for key in ("is_sync", "capture_output"):
        _need(req, key, bool, "run request")
    host_data = _need(req, "host_data", str, "run request")
    if _need(req, "max_execution_minutes", int, "run request") < 0:
        raise BadRequest("run request: negative max_execution_minutes")
    ts = _need(req, "timestamp", str, "run request")
    host = _need(req, "host", str, "run request")
    extra_args = _need(req, "extra_args", list, "run request")
    pages = _need(req, "storage_pages", int, "run request")
    if "code" not in req:
        raise BadRequest("run request: missing 'code'")
    if req["code"] is not None and (not isinstance(req["code"], bytes) or isinstance(req["code"], Address)):
        raise BadRequest("run request: 'code' must be bytes or null")
    _need(req, "calldata", bytes, "run request")
    if "permissions" in req and (not isinstance(req["permissions"], str) or not req["permissions"].isalpha()):
        raise BadRequest("run request: permissions must be a text of permission letters")
    if not host.startswith("unix://") or len(host) == len("unix://"):
        raise BadRequest("run request: host must be unix://<path>")
    if not all(isinstance(a, str) for a in extra_args):
        raise BadRequest("run request: extra_args must be texts")
    if pages < 0 or pages >= 1 << 64:
        raise BadRequest("run request: storage_pages out of range")
    if not RFC3339_SECONDS.match(ts):
        raise BadRequest("run request: timestamp %r is not RFC 3339 with whole seconds" % ts)
    try:
        hd = json.loads(host_data) if host_data else {}
    except ValueError:
        raise BadRequest("run request: host_data is not JSON") from None
    if not isinstance(hd, dict) or not all(isinstance(v, str) for v in hd.values()):
        raise BadRequest("run request: host_data must be a JSON object of texts")
    extra = set(msg) - MESSAGE_KEYS
    if extra:
        raise BadRequest("message: unexpected keys %s" % sorted(extra))
    for key in ("contract_address", "sender_address", "origin_address"):
        _need(msg, key, Address, "message")
    chain_id = _need(msg, "chain_id", str, "message")
    if not chain_id.isdigit() or (len(chain_id) > 1 and chain_id[0] == "0"):
        raise BadRequest("message: chain_id must be a decimal text")
    value = _need(msg, "value", int, "message")
    if value < 0 or value >= 1 << 256:
        raise BadRequest("message: value out of range")
    _need(msg, "is_init", bool, "message")
    if _need(msg, "datetime", str, "message") != ts:
        raise BadRequest("message: datetime differs from timestamp")
    return req


class State:
    """Everything the manager process holds: modules, permits, executions, faults."""

    def __init__(self, log: JsonLog, version: str, initial_modules: str, permits: int, max_permits: int,
                 faults: dict | None = None):
        self.log = log
        self.version = version
        self.lock = threading.Lock()
        self.modules = Modules(initial_modules)
        self.permits = Permits(permits, max_permits)
        self.executions: dict[int, Execution] = {}
        self.retired: collections.OrderedDict[int, Execution] = collections.OrderedDict()
        self.next_id = 1
        self.requests: collections.deque = collections.deque(maxlen=KEEP_REQUESTS)
        self.faults: dict = {}
        self.stop_event = threading.Event()
        self.exit_code = 0
        if faults:
            self.apply_faults(faults)

    # -- faults

    def apply_faults(self, f: dict) -> None:
        with self.lock:
            for key in ("run_error", "status_error", "module_start_error", "execution", "run_delay_ms",
                        "module_start_delay_ms", "status_delay", "zelkor_get_error", "zelkor_status_null",
                        "delete_error", "module_stop_error", "delete_delay_ms"):
                if key in f:
                    if f[key] is None:
                        self.faults.pop(key, None)
                    else:
                        self.faults[key] = f[key]
        for name, st in (f.get("modules") or {}).items():
            if name not in Modules.NAMES:
                raise BadRequest("unknown module %r" % name)
            self.modules.set_state(name, str(st))
        with self.modules.lock:
            self.modules.llm_answers.update(f.get("llm_answers") or {})
            if "llm_default" in f:
                # null removes the canned default, as for every other key
                d = f["llm_default"]
                self.modules.llm_default = DEFAULT_LLM_ANSWER if d is None else str(d)
            self.modules.web_pages.update(f.get("web_pages") or {})
        if "exit" in f:
            self.schedule_exit(f["exit"] or {})

    def schedule_exit(self, ex: dict) -> None:
        code = int(ex.get("code", 1))
        delay = float(ex.get("after_ms", 0)) / 1000.0

        def die():
            self.log("warn", "exiting on request of the control API", code=code)
            os._exit(code)

        t = threading.Timer(delay, die)
        t.daemon = True
        t.start()

    def take_counted(self, key: str):
        """A counted fault: returns its settings and uses up one count, or None."""
        with self.lock:
            f = self.faults.get(key)
            if not f:
                return None
            n = int(f.get("count", 1))
            if n <= 0:
                self.faults.pop(key, None)
                return None
            if n == 1:
                self.faults.pop(key, None)
            else:
                f["count"] = n - 1
            return f

    def fault_value(self, key: str, default=None):
        with self.lock:
            return self.faults.get(key, default)

    def reset(self) -> None:
        with self.lock:
            self.faults.clear()
            self.requests.clear()
        with self.modules.lock:
            self.modules.llm_answers.clear()
            self.modules.llm_default = DEFAULT_LLM_ANSWER
            self.modules.web_pages.clear()

    # -- executions

    def start_execution(self, req: dict) -> Execution:
        fault = self.take_counted("execution")
        with self.lock:
            eid = self.next_id
            self.next_id += 1
            ex = Execution(eid, req, self.version, self.modules, self.permits, self.log, fault)
            self.executions[eid] = ex
        ex.start()
        return ex

    def find(self, eid: int):
        with self.lock:
            return self.executions.get(eid) or self.retired.get(eid)

    def retire(self, eid: int):
        with self.lock:
            ex = self.executions.pop(eid, None)
            if ex is not None:
                self.retired[eid] = ex
                while len(self.retired) > KEEP_RETIRED:
                    self.retired.popitem(last=False)
            return ex

    def stop_all(self) -> None:
        with self.lock:
            running = list(self.executions.values())
        for ex in running:
            ex.stop()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "zelkor-standin"
    # An answer goes out as two writes (the headers, then the body); with Nagle's algorithm on,
    # the body of every answer after a connection's first waits for the client's delayed ACK
    # of the headers, some 40 ms a request on a kept-alive connection.
    disable_nagle_algorithm = True
    state: State  # set on the subclass made by serve()

    def log_message(self, fmt, *args):  # route the server's own lines into the JSON log
        self.state.log("trace", "http", line=fmt % args)

    # -- plumbing

    def _body(self) -> bytes:
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = bytearray()
            while True:
                size_line = self.rfile.readline(1024).split(b";")[0].strip()
                try:
                    size = int(size_line, 16)
                except ValueError:
                    raise BadRequest("bad chunk header") from None
                if size == 0:
                    while self.rfile.readline(1024).strip():
                        pass
                    return bytes(out)
                if len(out) + size > MAX_BODY:
                    raise BadRequest("body too large")
                out += self.rfile.read(size)
                self.rfile.readline(16)
        n = int(self.headers.get("Content-Length") or 0)
        if n < 0 or n > MAX_BODY:
            raise BadRequest("body too large")
        return self.rfile.read(n) if n else b""

    def _send(self, status: int, obj=None, text: str | None = None) -> None:
        if text is not None:
            data, ctype = text.encode(), "text/plain; charset=utf-8"
        else:
            data, ctype = json.dumps(obj, separators=(",", ":")).encode(), "application/json"
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _json_body(self, body: bytes) -> dict:
        try:
            v = json.loads(body or b"null")
        except ValueError:
            raise BadRequest("body is not JSON") from None
        if not isinstance(v, dict):
            raise BadRequest("body must be a JSON object")
        return v

    def _record(self, path: str, query: dict, body: bytes) -> None:
        if path.startswith("/_control/"):
            return
        rec = {"method": self.command, "path": path, "query": {k: v[-1] for k, v in query.items()},
               "time": time.time()}
        if body:
            rec["body_hex"] = body.hex()
            if path == "/zelkor/run":
                try:
                    rec["calldata"] = vectors.describe(decode(body))
                except CalldataError:
                    pass
            else:
                try:
                    rec["json"] = json.loads(body)
                except ValueError:
                    pass
        with self.state.lock:
            self.state.requests.append(rec)

    def _dispatch(self) -> None:
        url = urllib.parse.urlsplit(self.path)
        path, query = url.path, urllib.parse.parse_qs(url.query, keep_blank_values=True)
        try:
            body = self._body()
        except (BadRequest, ValueError) as e:
            self._send(400, text=str(e))
            return
        self._record(path, query, body)
        self.state.log("debug", "request", method=self.command, path=path)
        route = ROUTES.get((self.command, path))
        if route is None and path.startswith("/zelkor/") and self.command in ("GET", "DELETE"):
            route = Handler.zelkor_get if self.command == "GET" else Handler.zelkor_delete
        if route is None:
            known = any(p == path for (_, p) in ROUTES) or path.startswith("/zelkor/")
            self._send(405 if known else 404, text="no route %s %s" % (self.command, path))
            return
        try:
            route(self, path, query, body)
        except BadRequest as e:
            self._send(400, text=str(e))
        except Exception as e:  # keep the stand-in answering: a fault here is a 500 with its text
            self.state.log("error", "handler failure", path=path, error=repr(e))
            self._send(500, text="stand-in failure: %r" % e)

    do_GET = do_POST = do_DELETE = do_PUT = _dispatch

    # -- the node's API

    def status(self, path, query, body):
        d = self.state.take_counted("status_delay")
        if d:
            time.sleep(float(d.get("ms", 0)) / 1000.0)
        f = self.state.take_counted("status_error")
        if f:
            self._send(int(f.get("status", 500)), text=f.get("body", "injected status failure"))
            return
        st = self.state
        with st.lock:
            executions = {str(eid): ex.info() for eid, ex in st.executions.items()}
        with st.permits.cond:
            permits = {"current": st.permits.limit, "max": st.permits.cap}
        self._send(200, {"executions": executions, "llm_module": st.modules.state("Llm"),
                         "permits": permits, "web_module": st.modules.state("Web")})

    def _module_type(self, req: dict) -> str:
        name = req.get("module_type")
        if name not in Modules.NAMES:
            raise BadRequest("unknown module_type %r" % (name,))
        return name

    def module_start(self, path, query, body):
        req = self._json_body(body)
        name = self._module_type(req)
        if "config" in req and req["config"] is not None and not isinstance(req["config"], dict):
            raise BadRequest("config must be an object or null")
        if not isinstance(req.get("allow_empty_backends", False), bool):
            raise BadRequest("allow_empty_backends must be a boolean")
        delay = self.state.fault_value("module_start_delay_ms")
        if delay:
            time.sleep(float(delay) / 1000.0)
        f = self.state.take_counted("module_start_error")
        if f:
            self._send(int(f.get("status", 500)), text=f.get("body", "injected module start failure"))
            return
        was = self.state.modules.state(name)
        self.state.modules.set_state(name, "running")
        self.state.log("info", "module started", module=name)
        self._send(200, {"result": "already running" if was == "running" else "started", "module_type": name})

    def module_stop(self, path, query, body):
        name = self._module_type(self._json_body(body))
        f = self.state.take_counted("module_stop_error")
        if f:
            self._send(int(f.get("status", 500)), text=f.get("body", "injected module stop failure"))
            return
        self.state.modules.set_state(name, "stopped")
        self.state.log("info", "module stopped", module=name)
        self._send(200, {"result": "stopped", "module_type": name})

    def permits(self, path, query, body):
        req = self._json_body(body)
        n = req.get("permits")
        if not isinstance(n, int) or isinstance(n, bool) or n < 1:
            raise BadRequest("permits must be a positive integer")
        if n > self.state.permits.cap:
            raise BadRequest("permits %d exceed the maximum %d" % (n, self.state.permits.cap))
        self.state.permits.set_limit(n)
        self.state.log("info", "permits set", permits=n)
        self._send(200, {"result": "ok", "permits": n})

    def zelkor_run(self, path, query, body):
        delay = self.state.fault_value("run_delay_ms")
        if delay:
            time.sleep(float(delay) / 1000.0)
        f = self.state.take_counted("run_error")
        if f:
            self._send(int(f.get("status", 500)), text=f.get("body", "injected run failure"))
            return
        req = validate_run_request(body)
        ex = self.state.start_execution(req)
        self.state.log("info", "execution started", id=ex.id, is_init=req["message"]["is_init"],
                       contract="0x" + req["message"]["contract_address"].hex())
        self._send(200, {"result": "started", "id": ex.id})

    def _id(self, path) -> int:
        tail = path[len("/zelkor/"):]
        if not tail.isdigit() or len(tail) > 20:
            raise BadRequest("bad execution id %r" % tail)
        return int(tail)

    def zelkor_get(self, path, query, body):
        eid = self._id(path)
        ex = self.state.find(eid)
        if ex is None:
            self._send(404, text="no execution %d" % eid)
            return
        f = self.state.take_counted("zelkor_get_error")
        if f:
            self._send(int(f.get("status", 500)), text=f.get("body", "injected execution status failure"))
            return
        with ex.lock:
            status = ex.status
        if self.state.take_counted("zelkor_status_null"):
            status = None
        self._send(200, {"zelkor_id": eid, "status": status})

    def zelkor_delete(self, path, query, body):
        eid = self._id(path)
        raw = query.get("wait_timeout_ms", ["0"])[-1]
        if not raw.isdigit():
            raise BadRequest("wait_timeout_ms must be a non-negative integer")
        delay = self.state.fault_value("delete_delay_ms")
        if delay:
            time.sleep(float(delay) / 1000.0)
        f = self.state.take_counted("delete_error")
        if f:
            self._send(int(f.get("status", 500)), text=f.get("body", "injected delete failure"))
            return
        ex = self.state.retire(eid)
        if ex is None:
            if self.state.find(eid) is not None:
                self._send(200, {"result": "already deleted", "id": eid})
            else:
                self._send(404, text="no execution %d" % eid)
            return
        finished = ex.done.is_set()
        if not finished:
            ex.stop()
            finished = ex.done.wait(int(raw) / 1000.0)
        self.state.log("info", "execution deleted", id=eid, finished=finished)
        self._send(200, {"result": "deleted" if finished else "stopping", "id": eid})

    # -- control API for tests (not part of the manager's real API)

    def control_faults(self, path, query, body):
        faults = self._json_body(body)
        exit_request = faults.pop("exit", None)
        self.state.apply_faults(faults)
        self.control_state(path, query, b"")
        if exit_request is not None:  # after the answer is out
            self.wfile.flush()
            self.state.schedule_exit(exit_request)

    def control_reset(self, path, query, body):
        self.state.reset()
        self._send(200, {"result": "reset"})

    def control_requests(self, path, query, body):
        with self.state.lock:
            reqs = list(self.state.requests)
        self._send(200, {"requests": reqs})

    def control_state(self, path, query, body):
        st = self.state
        with st.lock:
            faults = json.loads(json.dumps(st.faults))
            execs = {str(k): dict(v.info(), done=v.done.is_set(), result_code=v.result_code)
                     for k, v in list(st.executions.items()) + list(st.retired.items())}
        with st.permits.cond:
            permits = {"limit": st.permits.limit, "in_use": st.permits.in_use, "max": st.permits.cap}
        self._send(200, {"faults": faults, "modules": dict(st.modules.states), "permits": permits,
                         "executions": execs, "pid": os.getpid()})


ROUTES = {
    ("GET", "/status"): Handler.status,
    ("POST", "/module/start"): Handler.module_start,
    ("POST", "/module/stop"): Handler.module_stop,
    ("POST", "/permits"): Handler.permits,
    ("POST", "/zelkor/run"): Handler.zelkor_run,
    ("POST", "/_control/faults"): Handler.control_faults,
    ("POST", "/_control/reset"): Handler.control_reset,
    ("GET", "/_control/requests"): Handler.control_requests,
    ("GET", "/_control/state"): Handler.control_state,
}


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class Server6(Server):
    address_family = socket.AF_INET6


def serve(state: State, host: str, port: int) -> Server:
    handler = type("BoundHandler", (Handler,), {"state": state})
    return (Server6 if ":" in host else Server)((host, port), handler)


LOOPBACK = ("127.0.0.1", "::1")


def serve_loopback(state: State, port: int) -> list[Server]:
    """Servers on both loopback addresses at one port (port 0: a free one), so that a client
    that resolves "localhost" to ::1 first finds the manager too. Only 127.0.0.1 where the
    machine has no IPv6 loopback."""
    for _ in range(20):
        v4 = serve(state, LOOPBACK[0], port)
        try:
            return [v4, serve(state, LOOPBACK[1], v4.server_address[1])]
        except OSError as e:
            v4.server_close()
            if e.errno in (errno.EADDRNOTAVAIL, errno.EAFNOSUPPORT):
                return [serve(state, LOOPBACK[0], port)]
            if e.errno != errno.EADDRINUSE or port != 0:
                raise
    raise OSError(errno.EADDRINUSE, "no free port on both loopback addresses")

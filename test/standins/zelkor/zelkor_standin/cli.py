"""Command lines of the stand-in: the manager (`zelkor-modules manager ...`), the calldata
encoder and decoder (`zelkor-modules encode VALUE`, `zelkor-modules decode HEX`) and the
executor (`zelkor precompile [--info]`)."""

from __future__ import annotations

import argparse
import json
import os
import signal
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from .calldata import Address, CalldataError, decode, encode
from .manager import JsonLog, State, serve, serve_loopback
from .vectors import describe, materialize

DEFAULT_VERSION = "v0.1.0"
STANDIN_CONFIG = "zelkor-standin.json"


def active_executor(root: str | None):
    """(version, binary path) of the executor the node would pick: the byte-wise last
    sub-directory of R/executor whose name starts with "v"."""
    if not root:
        return DEFAULT_VERSION, None
    base = os.path.join(root, "executor")
    try:
        names = sorted((n for n in os.listdir(base) if n.startswith("v") and os.path.isdir(os.path.join(base, n))),
                       key=lambda n: n.encode())
    except OSError:
        return DEFAULT_VERSION, None
    if not names:
        return DEFAULT_VERSION, None
    return names[-1], os.path.join(base, names[-1], "bin", "zelkor")


def _die_with_parent(log: JsonLog, stop: threading.Event) -> None:
    """Ends the manager when its parent process is gone, by polling getppid() every 100 ms.
    prctl(PR_SET_PDEATHSIG) is not used: it fires when the parent *thread* that started us
    ends, which would kill a manager started from a short-lived thread of a live node."""
    parent = os.getppid()  # may be 1 legitimately: a node running as a container's first process

    def watch():
        while not stop.is_set():
            if os.getppid() != parent:
                log("warn", "parent process is gone; exiting", parent=parent)
                stop.set()
                return
            time.sleep(0.1)

    threading.Thread(target=watch, name="parent-watch", daemon=True).start()


def _load_standin_config(root: str | None, path: str | None) -> dict:
    path = path or (os.path.join(root, "config", STANDIN_CONFIG) if root else None)
    if not path or not os.path.exists(path):
        return {}
    with open(path, encoding="utf-8") as f:
        cfg = json.load(f)
    if not isinstance(cfg, dict):
        raise SystemExit("%s: not a JSON object" % path)
    return cfg


def manager_main(argv, root: str | None) -> int:
    ap = argparse.ArgumentParser(prog="zelkor-modules manager")
    ap.add_argument("--port", type=int, required=True, help="TCP port; 0 picks a free one (logged)")
    ap.add_argument("--host", default=None, help="one address to listen on (default: 127.0.0.1 and ::1)")
    ap.add_argument("--die-with-parent", action="store_true")
    ap.add_argument("--root", default=root, help="the Zelkor root folder (default: two levels above the program)")
    ap.add_argument("--modules", choices=("stopped", "running"), default=None,
                    help="initial state of both modules (default stopped, or the config file's)")
    ap.add_argument("--permits", type=int, default=None)
    ap.add_argument("--max-permits", type=int, default=None)
    ap.add_argument("--config", default=None, help="stand-in settings file (default R/config/%s)" % STANDIN_CONFIG)
    ap.add_argument("--log-level", default="debug", choices=JsonLog.LEVELS)
    args = ap.parse_args(argv)

    log = JsonLog(level=args.log_level)
    cfg = _load_standin_config(args.root, args.config)
    stop = threading.Event()
    if args.die_with_parent:
        _die_with_parent(log, stop)

    # A handler runs in the main thread between two of its steps, possibly while that thread holds
    # the log's lock: it only records the signal, and the main loop logs it.
    received = []

    def on_signal(signum, _frame):
        received.append(signum)
        stop.set()

    if cfg.get("ignore_sigint"):
        signal.signal(signal.SIGINT, signal.SIG_IGN)
    else:
        signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)

    if cfg.get("listen_delay_ms"):
        time.sleep(float(cfg["listen_delay_ms"]) / 1000.0)
    if cfg.get("exit_after_ms") is not None:
        code = int(cfg.get("exit_code", 1))

        def die():
            log("error", "exiting as configured", code=code)
            os._exit(code)

        t = threading.Timer(float(cfg["exit_after_ms"]) / 1000.0, die)
        t.daemon = True
        t.start()

    version, _ = active_executor(args.root)
    permits = args.permits if args.permits is not None else int(cfg.get("permits", 8))
    cap = args.max_permits if args.max_permits is not None else int(cfg.get("max_permits", 4096))
    modules = args.modules or cfg.get("modules", "stopped")
    state = State(log, version, modules, permits, cap, cfg.get("faults"))
    try:
        servers = [serve(state, args.host, args.port)] if args.host else serve_loopback(state, args.port)
    except OSError as e:
        log("error", "cannot listen", host=args.host, port=args.port, error=str(e))
        return 1
    port = servers[0].server_address[1]
    for server in servers:
        thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        thread.start()
    hosts = [server.server_address[0] for server in servers]
    log("info", "manager listening", host=hosts[0], hosts=hosts, port=port, pid=os.getpid(), version=version,
        root=args.root, modules=modules, permits=permits)
    while not stop.wait(0.1):
        pass
    if received:
        log("info", "signal received; shutting down", signal=signal.Signals(received[0]).name)
    state.stop_all()
    for server in servers:
        server.shutdown()
        server.server_close()
    log("info", "manager stopped")
    return 0


def renderer_main(argv) -> int:
    """A web renderer for the doctor's probe: GET /render?mode=text&url=U answers the text
    "Hello world!" when U's path is /static/zelkor/hello.html, else 404."""
    ap = argparse.ArgumentParser(prog="zelkor-modules renderer")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--host", default="127.0.0.1")
    args = ap.parse_args(argv)
    log = JsonLog()

    class Render(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, fmt, *a):
            log("debug", "http", line=fmt % a)

        def do_GET(self):
            u = urllib.parse.urlsplit(self.path)
            q = urllib.parse.parse_qs(u.query)
            page = urllib.parse.urlsplit(q.get("url", [""])[-1])
            if u.path == "/render" and q.get("mode") == ["text"] and page.path == "/static/zelkor/hello.html":
                status, body = 200, b"Hello world!"
            else:
                status, body = 404, b"unknown page"
            self.send_response(status)
            self.send_header("Content-Type", "text/plain; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    server = ThreadingHTTPServer((args.host, args.port), Render)
    server.daemon_threads = True
    stop = threading.Event()
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()
    log("info", "renderer listening", host=args.host, port=server.server_address[1])
    while not stop.wait(0.1):
        pass
    server.shutdown()
    server.server_close()
    return 0


def _refuse_float(text: str):
    raise ValueError("floats have no calldata encoding: %s" % text)


def encode_main(argv) -> int:
    """Prints the calldata encoding of one value as lower-case hex without 0x. The value is
    JSON (null, booleans, integers, texts, arrays, objects as maps), or with --typed a value
    description of the vector file ({"t": "bytes", "v": "00ff"}, addresses, ...); "-" reads it
    from standard input."""
    ap = argparse.ArgumentParser(prog="zelkor-modules encode")
    ap.add_argument("value", help='JSON text, or "-" for standard input')
    ap.add_argument("--typed", action="store_true", help="the value is a vector-file description")
    args = ap.parse_args(argv)
    try:
        text = sys.stdin.read() if args.value == "-" else args.value
        value = json.loads(text, parse_float=_refuse_float, parse_constant=_refuse_float)
        if args.typed:
            value = materialize(value)
        out = encode(value)
    except (ValueError, KeyError, TypeError, CalldataError) as e:
        print("zelkor-modules encode: %s" % e, file=sys.stderr)
        return 1
    print(out.hex())
    return 0


def _plain(v):
    """v as plain JSON where it has a JSON form; bytes and addresses as their vector-file
    description ({"t": "bytes", "v": "00ff"}), which JSON cannot tell from a text otherwise."""
    if isinstance(v, (bytes, bytearray, Address)):
        return describe(v)
    if isinstance(v, list):
        return [_plain(x) for x in v]
    if isinstance(v, dict):
        return {k: _plain(x) for k, x in v.items()}
    return v


def decode_main(argv) -> int:
    """Prints the value of one calldata encoding (hex, with or without 0x) as one line of JSON:
    the reverse of `encode`. Input it cannot decode exits 1 with the reason."""
    ap = argparse.ArgumentParser(prog="zelkor-modules decode")
    ap.add_argument("hex", help="the encoding as hex, 0x optional")
    args = ap.parse_args(argv)
    text = args.hex[2:] if args.hex[:2] in ("0x", "0X") else args.hex
    try:
        value = decode(bytes.fromhex(text))
    except (ValueError, CalldataError) as e:
        print("zelkor-modules decode: %s" % e, file=sys.stderr)
        return 1
    print(json.dumps(_plain(value), ensure_ascii=False))
    return 0


def modules_main(argv=None, root: str | None = None) -> int:
    argv = list(sys.argv[1:] if argv is None else argv)
    if argv and argv[0] == "manager":
        return manager_main(argv[1:], root)
    if argv and argv[0] == "renderer":
        return renderer_main(argv[1:])
    if argv and argv[0] == "encode":
        return encode_main(argv[1:])
    if argv and argv[0] == "decode":
        return decode_main(argv[1:])
    print("usage: zelkor-modules manager --port P [--die-with-parent] [options]\n"
          "       zelkor-modules renderer --port P\n"
          "       zelkor-modules encode [--typed] VALUE\n"
          "       zelkor-modules decode HEX", file=sys.stderr)
    return 2


def executor_main(argv=None, version: str = DEFAULT_VERSION, version_dir: str | None = None) -> int:
    """`zelkor precompile --info` prints where precompiled code lives; `zelkor precompile`
    fills that folder. A file FAIL_PRECOMPILE in the version folder makes both fail."""
    argv = list(sys.argv[1:] if argv is None else argv)
    version_dir = version_dir or os.getcwd()
    pre_dir = os.path.join(version_dir, "precompiled")
    cache_dir = os.path.join(version_dir, "cache")
    failing = os.path.exists(os.path.join(version_dir, "FAIL_PRECOMPILE"))
    if argv == ["--version"]:
        print("zelkor %s (stand-in)" % version)
        return 0
    if argv == ["precompile", "--info"]:
        if failing:
            print("error: precompile info unavailable (FAIL_PRECOMPILE)", file=sys.stderr)
            return 1
        print("zelkor executor stand-in %s" % version)
        print(json.dumps({"target": "x86_64-unknown-linux-gnu", "message": "precompile info",
                          "precompile_dir": '"%s"' % pre_dir, "cache_dir": '"%s"' % cache_dir}))
        return 0
    if argv == ["precompile"]:
        if failing:
            print("error: precompilation failed (FAIL_PRECOMPILE)", file=sys.stderr)
            return 1
        print("precompiling runner %s for x86_64-unknown-linux-gnu" % version, flush=True)
        os.makedirs(pre_dir, exist_ok=True)
        os.makedirs(cache_dir, exist_ok=True)
        with open(os.path.join(pre_dir, "runner-%s.cwasm" % version), "w") as f:
            f.write("stand-in precompiled code\n")
        print("precompiled 1 module", file=sys.stderr, flush=True)
        print("done", flush=True)
        return 0
    print("usage: zelkor precompile [--info] | zelkor --version", file=sys.stderr)
    return 2

"""One contract execution inside the stand-in manager, plus the modules and permits it uses."""

from __future__ import annotations

import datetime as dt
import socket
import threading
import traceback

from . import hostproto as hp
from .calldata import encode
from .toy import Cancelled, Machine, ModuleUnavailable

DEFAULT_PAGE_HTML = ("<!DOCTYPE html><html><head><title>Hello</title></head>"
                     "<body><p>Hello world!</p></body></html>")
DEFAULT_PAGE_TEXT = "Hello world!"
DEFAULT_LLM_ANSWER = "OK"


def now_rfc3339(t: dt.datetime | None = None) -> str:
    t = t or dt.datetime.now(dt.timezone.utc)
    return t.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


class Modules:
    """The LLM and Web modules: a state text each, and canned answers."""

    NAMES = ("Llm", "Web")

    def __init__(self, initial: str = "stopped"):
        self.lock = threading.Lock()
        self.states = {name: initial for name in self.NAMES}
        self.llm_answers: dict[str, str] = {}
        self.llm_default = DEFAULT_LLM_ANSWER
        self.web_pages: dict[str, str] = {}

    def state(self, name: str) -> str:
        with self.lock:
            return self.states[name]

    def set_state(self, name: str, state: str) -> None:
        with self.lock:
            self.states[name] = state

    def llm(self, prompt: str) -> str:
        with self.lock:
            if self.states["Llm"] != "running":
                raise ModuleUnavailable("module Llm is not running (%s)" % self.states["Llm"])
            return self.llm_answers.get(prompt, self.llm_default)

    def web(self, url: str, mode: str) -> str:
        with self.lock:
            if self.states["Web"] != "running":
                raise ModuleUnavailable("module Web is not running (%s)" % self.states["Web"])
            if url in self.web_pages:
                return self.web_pages[url]
        return DEFAULT_PAGE_HTML if mode == "html" else DEFAULT_PAGE_TEXT


class Permits:
    """The manager's concurrency limit: an execution holds one permit while it runs."""

    def __init__(self, limit: int, cap: int):
        self.cond = threading.Condition()
        self.limit = limit
        self.cap = cap
        self.in_use = 0

    def set_limit(self, n: int) -> None:
        with self.cond:
            self.limit = n
            self.cond.notify_all()

    def acquire(self, cancel: threading.Event) -> None:
        with self.cond:
            while self.in_use >= self.limit:
                if cancel.is_set():
                    raise Cancelled()
                self.cond.wait(0.05)
            self.in_use += 1

    def release(self) -> None:
        with self.cond:
            self.in_use -= 1
            self.cond.notify_all()


class Execution:
    """Runs on its own thread: waits for a permit, connects to the node's socket, runs the
    toy contract and hands over its result. A fault mode replaces the normal run:
    "no_connect" never connects, "hang" connects and waits, "drop" connects and closes,
    "raw" connects, sends the given bytes, shuts its sending side and waits for the node
    to close."""

    def __init__(self, eid: int, request: dict, version: str, modules: Modules, permits: Permits,
                 log, fault: dict | None = None):
        self.id = eid
        self.request = request
        self.version = version
        self.modules = modules
        self.permits = permits
        self.log = log
        self.fault = fault or {}
        start = dt.datetime.now(dt.timezone.utc)
        self.started_at = now_rfc3339(start)
        minutes = max(int(request["max_execution_minutes"]), 0)
        self.strict_deadline = now_rfc3339(start + dt.timedelta(minutes=minutes))
        self.cancel = threading.Event()
        self.done = threading.Event()
        self.lock = threading.Lock()
        self.conn: hp.HostConnection | None = None
        self.has_result = False
        self.result_code: int | None = None
        self.status: dict | None = None
        self.stdout: list[str] = []
        self.stderr: list[str] = []
        self.vm_log: list[dict] = []
        self.timer = threading.Timer(minutes * 60.0, self._deadline)
        self.timer.daemon = True

    def info(self) -> dict:
        return {"has_result": self.has_result, "started_at": self.started_at,
                "strict_deadline": self.strict_deadline, "version": self.version}

    def start(self) -> None:
        self.timer.start()
        threading.Thread(target=self._main, name="execution-%d" % self.id, daemon=True).start()

    def stop(self) -> None:
        """Ends the execution: a blocked read or wait returns at once."""
        self.cancel.set()
        with self.lock:
            conn = self.conn
        if conn is not None:
            conn.close()

    def _deadline(self) -> None:
        self.log("warn", "execution reached its strict deadline", id=self.id)
        self.stderr.append("strict deadline reached\n")
        self.stop()

    def _main(self) -> None:
        try:
            self.permits.acquire(self.cancel)
            try:
                self._execute()
            finally:
                self.permits.release()
        except Cancelled:
            self.stderr.append("execution cancelled\n")
        except hp.ProtocolError as e:
            if self.cancel.is_set():
                self.stderr.append("execution cancelled\n")
            else:
                self.stderr.append("host protocol error: %s\n" % e)
                self.log("warn", "host protocol error", id=self.id, error=str(e))
        except Exception as e:  # a fault of the stand-in itself: keep it visible
            self.stderr.append("executor failure: %s\n%s" % (e, traceback.format_exc()))
            self.log("error", "executor failure", id=self.id, error=str(e))
        finally:
            self.timer.cancel()
            with self.lock:
                conn, self.conn = self.conn, None
            if conn is not None:
                conn.close()
            self._publish()
            self.done.set()
            self.log("debug", "execution finished", id=self.id, has_result=self.has_result,
                     result_code=self.result_code)

    def _publish(self) -> None:
        with self.lock:
            if self.status is None:
                self.status = {"stdout": "".join(self.stdout), "stderr": "".join(self.stderr),
                               "zelkor_log": list(self.vm_log)}

    def _wait_cancel(self):
        while not self.cancel.wait(0.05):
            pass
        raise Cancelled()

    def _execute(self) -> None:
        mode = self.fault.get("mode")
        if mode == "no_connect":
            self._wait_cancel()
        conn = hp.HostConnection.connect(self.request["host"], timeout=10)
        with self.lock:
            self.conn = conn
        if self.cancel.is_set():
            raise Cancelled()
        self.log("debug", "execution connected", id=self.id)
        if mode == "drop":
            return
        if mode == "raw":
            conn.send_raw(bytes.fromhex(self.fault.get("raw", "")))
            try:
                conn.sock.shutdown(socket.SHUT_WR)  # a cut frame then ends at the node
                while conn.sock.recv(4096):
                    pass
            except OSError:
                pass
            return
        if mode == "hang":
            self._wait_cancel()
        m = Machine(conn, self.request, self.modules, self.cancel)
        try:
            code, value = m.run()
        finally:
            self.stdout.extend(m.stdout)
            self.stderr.extend(m.stderr)
            self.vm_log.extend(m.log)
        data = encode(value)
        self.result_code = code
        self.has_result = True
        # The output is complete: publish it before the node can see the result, so a
        # status read right after the hand-over finds it.
        self._publish()
        try:
            conn.consume_result(code, data)
        except hp.ProtocolError as e:
            self.log("debug", "no acknowledgement of the result", id=self.id, error=str(e))

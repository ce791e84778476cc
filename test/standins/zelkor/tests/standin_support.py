"""Helpers of the stand-in's tests: the node's side of the manager API and of the host-call
socket, written from the node's rules so the stand-in is proven before the node talks to it."""

from __future__ import annotations

import http.client
import json
import os
import queue
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
STANDIN = os.path.dirname(HERE)
sys.path.insert(0, STANDIN)

from zelkor_standin.calldata import Address, decode, encode  # noqa: E402

PYTHON = "python3"  # the interpreter CI has on PATH

# How long a test waits for something that must happen. Waits end as soon as it happens, so the
# limit costs nothing when all is well; it is long because a machine busy with builds can delay
# a process start or a socket hand-over by many seconds.
LIMIT = 60.0


def wait_until(cond, timeout=LIMIT, interval=0.01, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        v = cond()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for %s" % what)
        time.sleep(interval)


def answers(base: str, path: str = "/status") -> bool:
    """True once the server at base answers path with 200."""
    try:
        return http_request(base, "GET", path, timeout=1)[0] == 200
    except OSError:
        return False


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def http_request(base: str, method: str, path: str, body=None, headers=None, timeout=10.0):
    """(status, body bytes). A dict body is sent as JSON."""
    u = urllib.parse.urlsplit(base)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=timeout)
    hdrs = dict(headers or {})
    if isinstance(body, dict):
        body = json.dumps(body).encode()
        hdrs.setdefault("Content-Type", "application/json")
    try:
        conn.request(method, path, body=body, headers=hdrs)
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def http_json(base, method, path, body=None):
    status, data = http_request(base, method, path, body)
    if status >= 400:
        raise AssertionError("%s %s answered %d %s" % (method, path, status, data))
    return json.loads(data)


class LogReader:
    """Collects a child's stdout lines on a thread."""

    def __init__(self, stream):
        self.lines: list[str] = []
        self.lock = threading.Lock()
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            with self.lock:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
        stream.close()

    def records(self):
        with self.lock:
            lines = list(self.lines)
        out = []
        for line in lines:
            try:
                out.append(json.loads(line))
            except ValueError:
                out.append({"_plain": line})
        return out

    def find(self, message):
        for rec in self.records():
            if rec.get("message") == message:
                return rec
        return None


class ManagerProcess:
    """The stand-in manager started standalone (external mode) on a free port."""

    def __init__(self, extra_args=(), program=None):
        program = program or [PYTHON, os.path.join(STANDIN, "bin", "zelkor-modules")]
        self.proc = subprocess.Popen(program + ["manager", "--port", "0"] + list(extra_args),
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        self.log = LogReader(self.proc.stdout)
        rec = wait_until(lambda: self.log.find("manager listening") or self.proc.poll() is not None,
                         what="manager to listen")
        if rec is True:
            raise AssertionError("manager exited with %s" % self.proc.returncode)
        self.url = "http://127.0.0.1:%d" % rec["port"]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(LIMIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def control(self, faults):
        return http_json(self.url, "POST", "/_control/faults", faults)

    def requests(self):
        return http_json(self.url, "GET", "/_control/requests")["requests"]


# ------------------------------------------------------------------ RLP and message sizes


def rlp(item) -> bytes:
    if isinstance(item, bool):
        item = b"\x01" if item else b""
    if isinstance(item, (bytes, bytearray)):
        b = bytes(item)
        if len(b) == 1 and b[0] < 0x80:
            return b
        return _rlp_len(len(b), 0x80) + b
    payload = b"".join(rlp(x) for x in item)
    return _rlp_len(len(payload), 0xC0) + payload


def _rlp_len(n, offset):
    if n < 56:
        return bytes([offset + n])
    nb = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([offset + 55 + len(nb)]) + nb


def message_cost(data_len: int) -> int:
    """Chain-receipt units of one message: its ABI-encoded messages array in 32-byte words."""
    return (320 + 32 * ((data_len + 31) // 32) + 31) // 32


def parse_u256hex(text):
    if text is None:
        return 0
    if not (text.startswith("0x") or text.startswith("0X")):
        raise ValueError("bad U256Hex %r" % text)
    return int(text[2:], 16)


# ------------------------------------------------------------------ the node's host loop


class HostLoopError(Exception):
    pass


class FakeNode:
    """The node's side of one run's socket, following the node's host loop rules.

    storage: {(storage_type, address bytes, slot bytes): bytes of the slot from page 0}
    leader_outputs: None when this node leads, else the leader's outputs by call number
    eth: {address bytes: answer bytes, or an int host status}
    balances: {address bytes: int, or an int status via ("status", n)}
    override: fn(method_id, fields) -> raw reply bytes, or None to answer normally
    """

    def __init__(self, storage=None, leader_outputs=None, eth=None, balances=None, remaining_fuel=(1 << 53) - 1,
                 chain_receipt=(1 << 64) - 1, storage_status=None, override=None):
        self.storage = dict(storage or {})
        self.leader_outputs = leader_outputs
        self.eth = dict(eth or {})
        self.balances = dict(balances or {})
        self.remaining_fuel = remaining_fuel
        self.chain_receipt = chain_receipt
        self.storage_status = dict(storage_status or {})
        self.override = override
        self.dir = tempfile.mkdtemp(prefix="fakenode.")
        self.path = os.path.join(self.dir, "node-zelkor.sock")
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        self.listener.listen(1)
        self.calls: list[tuple] = []
        self.fuel_consumed: list[int] = []
        self.eq_outputs: list[bytes] = []
        self.messages: list[dict] = []
        self.disagreement = None
        self.result = None  # (code, return data bytes)
        self.error: Exception | None = None
        self.done = threading.Event()
        self.conn = None
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @property
    def host(self):
        return "unix://" + self.path

    def close(self):
        for s in (self.conn, self.listener):
            if s is not None:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()
        self.thread.join(LIMIT)
        try:
            os.unlink(self.path)
        except OSError:
            pass
        os.rmdir(self.dir)

    # -- wire

    def _read(self, n):
        buf = bytearray()
        while len(buf) < n:
            chunk = self.conn.recv(n - len(buf))
            if not chunk:
                raise HostLoopError("connection reset")
            buf += chunk
        return bytes(buf)

    def _u32(self):
        return struct.unpack("<I", self._read(4))[0]

    def _slice(self):
        return self._read(self._u32())

    def _addr(self):
        return self._read(20)

    def _write(self, data):
        self.conn.sendall(data)

    def _reply(self, method, fields, normal: bytes):
        if self.override is not None:
            raw = self.override(method, fields)
            if raw is not None:
                self._write(raw)
                return
        self._write(normal)

    # -- loop

    def _serve(self):
        try:
            self.conn, _ = self.listener.accept()
            while True:
                mid = self._read(1)[0]
                if self._handle(mid):
                    return
        except Exception as e:  # the loop ends with an error, like the node's
            self.error = e
            if self.conn is not None:  # the node's waiter then closes the connection
                try:
                    self.conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        finally:
            self.done.set()

    def _handle(self, mid) -> bool:
        if mid == 1:
            st = self._read(1)[0]
            addr, slot, index, n = self._addr(), self._read(32), self._u32(), self._u32()
            self.calls.append(("StorageRead", st, addr, slot, index, n))
            if n == 0:
                self._reply(mid, (st, addr, slot, index, n), b"\x00")
                return False
            status = self.storage_status.get((st, addr, slot))
            if status is not None:
                if status not in (1, 2, 3, 4):
                    raise HostLoopError("storage read failed")
                self._reply(mid, (st, addr, slot, index, n), bytes([status]))
                return False
            raw = self.storage.get((st, addr, slot), b"")[index * 32:]
            data = (raw + bytes(n))[:n]
            self._reply(mid, (st, addr, slot, index, n), b"\x00" + data)
            return False
        if mid == 3:
            r = self._slice()
            self.calls.append(("ConsumeResult", r))
            try:
                self._write(b"\x00")
            except OSError:
                pass
            if not r:
                raise HostLoopError("empty result")
            decode(r[1:])  # the node decodes the return data and fails when it cannot
            self.result = (r[0], r[1:])
            return True
        if mid == 4:
            c = self._u32()
            self.calls.append(("GetLeaderNondetResult", c))
            if self.leader_outputs is None:
                normal = b"\x03"
            elif c >= len(self.leader_outputs):
                normal = b"\x01"
            else:
                out = self.leader_outputs[c]
                normal = b"\x00" + struct.pack("<I", len(out)) + out
            self._reply(mid, (c,), normal)
            return False
        if mid == 5:
            c, d = self._u32(), self._slice()
            self.calls.append(("PostNondetResult", c, d))
            while len(self.eq_outputs) <= c:
                self.eq_outputs.append(b"")
            self.eq_outputs[c] = d
            self._reply(mid, (c, d), b"\x00")
            return False
        if mid in (6, 9, 11):
            if mid == 9:
                calldata, code, payload = self._slice(), self._slice(), self._slice()
                to = bytes(20)
            else:
                to, calldata, payload = self._addr(), self._slice(), self._slice()
                code = None
            name = {6: "PostMessage", 9: "DeployContract", 11: "EthSend"}[mid]
            self.calls.append((name, to, calldata, code, payload))
            p = json.loads(payload)
            on = p.get("on", "")
            if mid != 11 and on not in ("", "finalized", "accepted"):
                raise HostLoopError("invalid tx.on: invalid value")
            if mid == 6:
                data, mtype, salt = rlp([calldata, False]), 1, 0
            elif mid == 9:
                data, mtype, salt = rlp([code, calldata, False]), 1, parse_u256hex(p.get("salt_nonce"))
            else:
                data, mtype, salt = calldata, 0, 0
            msg = {"type": mtype, "recipient": to, "value": parse_u256hex(p.get("value")), "data": data,
                   "on_acceptance": mid != 11 and on == "accepted", "salt_nonce": salt,
                   "calldata": calldata, "code": code}
            cost = message_cost(len(data))
            if cost > self.chain_receipt:
                self.chain_receipt = 0
                self._reply(mid, (msg,), b"\x04")
            else:
                self.chain_receipt -= cost
                self.messages.append(msg)
                self._reply(mid, (msg,), b"\x00")
            return False
        if mid == 8:
            fuel = struct.unpack("<Q", self._read(8))[0]
            self.calls.append(("ConsumeFuel", fuel))
            self.fuel_consumed.append(fuel)
            return False
        if mid == 10:
            to, calldata = self._addr(), self._slice()
            self.calls.append(("EthCall", to, calldata))
            answer = self.eth.get(to, b"")
            if isinstance(answer, int):
                normal = bytes([answer])
            else:
                normal = b"\x00" + struct.pack("<I", len(answer)) + answer
            self._reply(mid, (to, calldata), normal)
            return False
        if mid == 12:
            a = self._addr()
            self.calls.append(("GetBalance", a))
            b = self.balances.get(a, 0)
            normal = bytes([b[1]]) if isinstance(b, tuple) else b"\x00" + b.to_bytes(32, "little")
            self._reply(mid, (a,), normal)
            return False
        if mid == 13:
            self.calls.append(("RemainingFuelAsTarn",))
            self._reply(mid, (), b"\x00" + struct.pack("<Q", min(self.remaining_fuel, (1 << 53) - 1)))
            return False
        if mid == 14:
            c = self._u32()
            self.calls.append(("NotifyNondetDisagreement", c))
            self.disagreement = c
            return False
        raise HostLoopError("unknown message id %d" % mid)


# ------------------------------------------------------------------ one run, as the node does it


ZERO = Address(bytes(20))
CONTRACT = Address(bytes([0xC0]) * 20)
SENDER = Address(bytes([0x5E]) * 20)


def run_request(node: FakeNode, calldata, code=None, is_init=False, contract=CONTRACT, sender=SENDER,
                value=0, is_sync=False, minutes=20, timestamp="2026-05-10T00:00:00Z",
                sign_url="http://127.0.0.1:9155/admin/zelkor/sign", admin_token="ab" * 32):
    return {
        "major": 0, "is_sync": is_sync, "capture_output": True,
        "host_data": json.dumps({"admin_token": admin_token, "node_address": "0x" + "11" * 20,
                                 "sign_url": sign_url, "tx_id": "0x" + "22" * 32},
                                separators=(",", ":")),
        "max_execution_minutes": minutes, "timestamp": timestamp, "host": node.host, "extra_args": [],
        "storage_pages": 655360, "code": code,
        "calldata": calldata if isinstance(calldata, bytes) else encode(calldata),
        "message": {"contract_address": contract, "sender_address": sender, "origin_address": sender,
                    "chain_id": "1", "value": value, "is_init": is_init, "datetime": timestamp},
    }


class Outcome:
    def __init__(self, node, eid, status):
        self.node = node
        self.id = eid
        self.status = status
        self.code = node.result[0] if node.result else None
        self.return_data = decode(node.result[1]) if node.result else None

    @property
    def data(self):
        return self.return_data.get("data")

    @property
    def stdout(self):
        return (self.status or {}).get("stdout")


def start_run(manager_url, node, **kw) -> int:
    status, body = http_request(manager_url, "POST", "/zelkor/run", encode(run_request(node, **kw)))
    if status != 200:
        raise AssertionError("run refused: %d %s" % (status, body))
    return json.loads(body)["id"]


def finish_run(manager_url, node, eid, wait_ms=200, timeout=LIMIT) -> Outcome:
    node.done.wait(timeout)
    if node.error is not None:  # let the execution see the closed connection before the delete
        wait_until(lambda: http_json(manager_url, "GET", "/_control/state")["executions"][str(eid)]["done"],
                   timeout=timeout, what="execution %d to end" % eid)
    http_request(manager_url, "DELETE", "/zelkor/%d?wait_timeout_ms=%d" % (eid, wait_ms))
    st = http_json(manager_url, "GET", "/zelkor/%d" % eid)
    return Outcome(node, eid, st["status"])


def apply_changes(storage: dict, address: bytes, changes, types=(0, 1, 2)):
    """Writes a run's storage changes into a fake node's storage as every point in time."""
    for key, value in changes:
        slot, page = key[:32], struct.unpack(">I", key[32:])[0]
        for t in types:
            old = storage.get((t, bytes(address), slot), b"")
            start = page * 32
            old = old + bytes(max(0, start - len(old)))
            storage[(t, bytes(address), slot)] = old[:start] + value + old[start + len(value):]

"""The execution's side of the host-call socket protocol.

One stream connection to the node's Unix socket; the execution sends one call at a time and
reads its reply (ConsumeFuel and NotifyNondetDisagreement have none). Integers are
little-endian; a slice is a u32 length and that many bytes. Every length read from the node
is bounded, and every status byte is checked against the ones the method may answer.
"""

from __future__ import annotations

import socket
import struct

STORAGE_READ = 1
CONSUME_RESULT = 3
GET_LEADER_NONDET_RESULT = 4
POST_NONDET_RESULT = 5
POST_MESSAGE = 6
CONSUME_FUEL = 8
DEPLOY_CONTRACT = 9
ETH_CALL = 10
ETH_SEND = 11
GET_BALANCE = 12
REMAINING_FUEL_AS_TARN = 13
NOTIFY_NONDET_DISAGREEMENT = 14

OK = 0
ABSENT = 1
FORBIDDEN = 2
I_AM_LEADER = 3
OUT_OF_STORAGE_GAS = 4

HOST_ERRORS = (ABSENT, FORBIDDEN, I_AM_LEADER, OUT_OF_STORAGE_GAS)

# Largest slice the execution accepts from the node (leader outputs, eth_call answers).
MAX_SLICE = 16 << 20
# Largest storage read the execution asks for.
MAX_READ = 16 << 20


class ProtocolError(Exception):
    """The node sent something the protocol does not allow, or the connection broke."""


class HostConnection:
    def __init__(self, sock: socket.socket, max_slice: int = MAX_SLICE):
        self.sock = sock
        self.max_slice = max_slice

    @classmethod
    def connect(cls, host: str, timeout: float | None = None) -> "HostConnection":
        if not host.startswith("unix://"):
            raise ProtocolError("host must be a unix:// address, got %r" % host)
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(timeout)
        s.connect(host[len("unix://"):])
        s.settimeout(None)
        return cls(s)

    def close(self) -> None:
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    # -- primitives

    def _send(self, data: bytes) -> None:
        try:
            self.sock.sendall(data)
        except OSError as e:
            raise ProtocolError("write: %s" % e) from None

    def _read(self, n: int) -> bytes:
        buf = bytearray()
        while len(buf) < n:
            try:
                chunk = self.sock.recv(min(n - len(buf), 1 << 16))
            except OSError as e:
                raise ProtocolError("read: %s" % e) from None
            if not chunk:
                raise ProtocolError("connection closed by the node after %d of %d bytes" % (len(buf), n))
            buf += chunk
        return bytes(buf)

    def _status(self, method: str, allowed) -> int:
        s = self._read(1)[0]
        if s not in allowed:
            raise ProtocolError("%s: status %d is not a valid answer" % (method, s))
        return s

    def _slice(self, method: str) -> bytes:
        (n,) = struct.unpack("<I", self._read(4))
        if n > self.max_slice:
            raise ProtocolError("%s: slice of %d bytes exceeds the limit of %d" % (method, n, self.max_slice))
        return self._read(n)

    @staticmethod
    def _pack_slice(data: bytes) -> bytes:
        if len(data) > 0xFFFFFFFF:
            raise ProtocolError("slice of %d bytes does not fit a u32 length" % len(data))
        return struct.pack("<I", len(data)) + data

    @staticmethod
    def _addr(a: bytes) -> bytes:
        if len(a) != 20:
            raise ProtocolError("address of %d bytes" % len(a))
        return bytes(a)

    # -- calls

    def storage_read(self, storage_type: int, address: bytes, slot: bytes, index: int, n: int):
        """Returns (status, bytes or None)."""
        if len(slot) != 32:
            raise ProtocolError("slot of %d bytes" % len(slot))
        if n > MAX_READ:
            raise ProtocolError("storage read of %d bytes exceeds the limit of %d" % (n, MAX_READ))
        self._send(bytes([STORAGE_READ, storage_type]) + self._addr(address) + slot + struct.pack("<II", index, n))
        s = self._status("StorageRead", (OK,) + HOST_ERRORS)
        if s != OK:
            return s, None
        return s, (self._read(n) if n else b"")

    def consume_result(self, code: int, return_data: bytes) -> int:
        self._send(bytes([CONSUME_RESULT]) + self._pack_slice(bytes([code]) + return_data))
        return self._status("ConsumeResult", (OK,))

    def get_leader_nondet_result(self, call_no: int):
        self._send(bytes([GET_LEADER_NONDET_RESULT]) + struct.pack("<I", call_no))
        s = self._status("GetLeaderNondetResult", (OK,) + HOST_ERRORS)
        if s != OK:
            return s, None
        return s, self._slice("GetLeaderNondetResult")

    def post_nondet_result(self, call_no: int, data: bytes) -> int:
        self._send(bytes([POST_NONDET_RESULT]) + struct.pack("<I", call_no) + self._pack_slice(data))
        return self._status("PostNondetResult", (OK,))

    def post_message(self, address: bytes, calldata: bytes, payload: bytes) -> int:
        self._send(bytes([POST_MESSAGE]) + self._addr(address) + self._pack_slice(calldata) + self._pack_slice(payload))
        return self._status("PostMessage", (OK, OUT_OF_STORAGE_GAS))

    def consume_fuel(self, fuel: int) -> None:
        self._send(bytes([CONSUME_FUEL]) + struct.pack("<Q", fuel))

    def deploy_contract(self, calldata: bytes, code: bytes, payload: bytes) -> int:
        self._send(bytes([DEPLOY_CONTRACT]) + self._pack_slice(calldata) + self._pack_slice(code) + self._pack_slice(payload))
        return self._status("DeployContract", (OK, OUT_OF_STORAGE_GAS))

    def eth_call(self, address: bytes, calldata: bytes):
        self._send(bytes([ETH_CALL]) + self._addr(address) + self._pack_slice(calldata))
        s = self._status("EthCall", (OK,) + HOST_ERRORS)
        if s != OK:
            return s, None
        return s, self._slice("EthCall")

    def eth_send(self, address: bytes, calldata: bytes, payload: bytes) -> int:
        self._send(bytes([ETH_SEND]) + self._addr(address) + self._pack_slice(calldata) + self._pack_slice(payload))
        return self._status("EthSend", (OK, OUT_OF_STORAGE_GAS))

    def get_balance(self, address: bytes):
        self._send(bytes([GET_BALANCE]) + self._addr(address))
        s = self._status("GetBalance", (OK,) + HOST_ERRORS)
        if s != OK:
            return s, None
        return s, int.from_bytes(self._read(32), "little")

    def remaining_fuel(self) -> int:
        self._send(bytes([REMAINING_FUEL_AS_TARN]))
        self._status("RemainingFuelAsTarn", (OK,))
        return struct.unpack("<Q", self._read(8))[0]

    def notify_nondet_disagreement(self, call_no: int) -> None:
        self._send(bytes([NOTIFY_NONDET_DISAGREEMENT]) + struct.pack("<I", call_no))

    def send_raw(self, data: bytes) -> None:
        """Fault injection: bytes that need not form a valid call."""
        self._send(data)

"""The host-call protocol byte by byte: what the execution sends for each method, how it
treats malformed replies of the node, and the malformed frames it can be told to send."""

import socket
import struct
import threading
import unittest

from standin_support import CONTRACT, LIMIT, FakeNode, ManagerProcess, finish_run, http_json, start_run, wait_until
from zelkor_standin import hostproto as hp
from zelkor_standin import toy
from zelkor_standin.calldata import encode

A = bytes(range(1, 21))
SLOT = bytes(range(32))


class Peer:
    """A socket pair: the execution's HostConnection on one end, raw bytes on the other."""

    def __init__(self, reply: bytes = b"", close_after=False):
        self.a, self.b = socket.socketpair()
        self.conn = hp.HostConnection(self.a)
        if reply:
            self.b.sendall(reply)
        if close_after:
            self.b.shutdown(socket.SHUT_WR)

    def sent(self) -> bytes:
        self.a.shutdown(socket.SHUT_WR)
        out = bytearray()
        while True:
            chunk = self.b.recv(4096)
            if not chunk:
                return bytes(out)
            out += chunk

    def close(self):
        self.a.close()
        self.b.close()


class RequestBytesTest(unittest.TestCase):
    def check(self, call, reply, expected_request, expected_result):
        p = Peer(reply)
        try:
            self.assertEqual(call(p.conn), expected_result)
            self.assertEqual(p.sent(), expected_request)
        finally:
            p.close()

    def test_each_method(self):
        cases = [
            ("StorageRead", lambda c: c.storage_read(2, A, SLOT, 7, 3), b"\x00abc",
             b"\x01\x02" + A + SLOT + struct.pack("<II", 7, 3), (0, b"abc")),
            ("StorageRead of nothing", lambda c: c.storage_read(0, A, SLOT, 0, 0), b"\x00",
             b"\x01\x00" + A + SLOT + bytes(8), (0, b"")),
            ("StorageRead absent", lambda c: c.storage_read(1, A, SLOT, 0, 4), b"\x01",
             b"\x01\x01" + A + SLOT + struct.pack("<II", 0, 4), (1, None)),
            ("ConsumeResult", lambda c: c.consume_result(0, b"\x06"), b"\x00",
             b"\x03" + struct.pack("<I", 2) + b"\x00\x06", 0),
            ("GetLeaderNondetResult", lambda c: c.get_leader_nondet_result(1), b"\x00\x02\x00\x00\x00\xbb\xcc",
             bytes.fromhex("0401000000"), (0, b"\xbb\xcc")),
            ("GetLeaderNondetResult on the leader", lambda c: c.get_leader_nondet_result(0), b"\x03",
             bytes.fromhex("0400000000"), (3, None)),
            ("PostNondetResult", lambda c: c.post_nondet_result(3, b"\xff"), b"\x00",
             bytes.fromhex("05030000000100000" "0ff"), 0),
            ("PostMessage", lambda c: c.post_message(A, b"cd", b"{}"), b"\x04",
             b"\x06" + A + b"\x02\x00\x00\x00cd\x02\x00\x00\x00{}", 4),
            ("ConsumeFuel", lambda c: c.consume_fuel(0x0102030405060708), b"",
             b"\x08" + bytes.fromhex("0807060504030201"), None),
            ("DeployContract", lambda c: c.deploy_contract(b"c", b"code", b"{}"), b"\x00",
             b"\x09\x01\x00\x00\x00c\x04\x00\x00\x00code\x02\x00\x00\x00{}", 0),
            ("EthCall", lambda c: c.eth_call(A, b"\x01"), b"\x00\x01\x00\x00\x00\x2a",
             b"\x0a" + A + b"\x01\x00\x00\x00\x01", (0, b"\x2a")),
            ("EthSend", lambda c: c.eth_send(A, b"", b"{}"), b"\x00",
             b"\x0b" + A + b"\x00\x00\x00\x00\x02\x00\x00\x00{}", 0),
            ("GetBalance", lambda c: c.get_balance(A), b"\x00" + (258).to_bytes(32, "little"),
             b"\x0c" + A, (0, 258)),
            ("RemainingFuelAsTarn", lambda c: c.remaining_fuel(), bytes.fromhex("00ffffffffffff1f00"),
             b"\x0d", (1 << 53) - 1),
            ("NotifyNondetDisagreement", lambda c: c.notify_nondet_disagreement(2), b"",
             bytes.fromhex("0e02000000"), None),
        ]
        for name, call, reply, request, result in cases:
            with self.subTest(name):
                self.check(call, reply, request, result)


class MalformedReplyTest(unittest.TestCase):
    def fails(self, call, reply, close_after=True, fragment=None):
        p = Peer(reply, close_after=close_after)
        try:
            with self.assertRaises(hp.ProtocolError) as cm:
                call(p.conn)
            if fragment:
                self.assertIn(fragment, str(cm.exception))
        finally:
            p.close()

    def test_status_not_allowed_for_the_method(self):
        self.fails(lambda c: c.storage_read(0, A, SLOT, 0, 4), b"\x09", fragment="status 9")
        self.fails(lambda c: c.post_message(A, b"", b"{}"), b"\x01", fragment="status 1")
        self.fails(lambda c: c.consume_result(0, b"\x06"), b"\x04", fragment="status 4")
        self.fails(lambda c: c.remaining_fuel(), b"\x01" + bytes(8), fragment="status 1")

    def test_slice_lengths_are_bounded_before_reading(self):
        self.fails(lambda c: c.get_leader_nondet_result(0), b"\x00\xff\xff\xff\xff", close_after=False,
                   fragment="exceeds the limit")
        self.fails(lambda c: c.eth_call(A, b""), b"\x00" + struct.pack("<I", hp.MAX_SLICE + 1), close_after=False,
                   fragment="exceeds the limit")

    def test_truncated_replies(self):
        self.fails(lambda c: c.eth_call(A, b""), b"\x00\x0a\x00\x00\x00abc", fragment="closed")
        self.fails(lambda c: c.storage_read(0, A, SLOT, 0, 8), b"\x00abc", fragment="closed")
        self.fails(lambda c: c.get_balance(A), b"\x00" + bytes(31), fragment="closed")
        self.fails(lambda c: c.remaining_fuel(), b"\x00\x01", fragment="closed")
        self.fails(lambda c: c.get_leader_nondet_result(0), b"", fragment="closed")

    def test_own_limits(self):
        p = Peer()
        try:
            with self.assertRaises(hp.ProtocolError):
                p.conn.storage_read(0, A, SLOT, 0, hp.MAX_READ + 1)
            with self.assertRaises(hp.ProtocolError):
                p.conn.post_message(b"short", b"", b"")
        finally:
            p.close()


manager = None


def setUpModule():
    global manager
    manager = ManagerProcess(["--modules", "running"])


def tearDownModule():
    manager.stop()


def storage_with(code):
    return {(0, bytes(CONTRACT), toy.CODE_SLOT): toy.slot_value(code)}


PROGRAM = b'{"toy": 1, "methods": {"m": [["nondet", "a", 1], ["return", {"var": "a"}]]}}'


class ThroughManagerTest(unittest.TestCase):
    def setUp(self):
        http_json(manager.url, "POST", "/_control/reset")

    def run_with(self, node, method="m"):
        self.addCleanup(node.close)
        eid = start_run(manager.url, node, calldata={"method": method, "args": []})
        return finish_run(manager.url, node, eid)

    def test_bad_status_from_the_node_ends_the_execution_without_result(self):
        node = FakeNode(storage=storage_with(PROGRAM), override=lambda m, f: b"\x07" if m == 4 else None)
        out = self.run_with(node)
        self.assertIsNone(out.code)
        self.assertIn("host protocol error: GetLeaderNondetResult: status 7", out.status["stderr"])

    def test_oversized_slice_from_the_node_is_refused(self):
        node = FakeNode(storage=storage_with(PROGRAM), leader_outputs=[b""],
                        override=lambda m, f: b"\x00\xff\xff\xff\x7f" if m == 4 else None)
        out = self.run_with(node)
        self.assertIsNone(out.code)
        self.assertIn("exceeds the limit", out.status["stderr"])

    def test_stored_length_beyond_the_limit_is_a_vm_error(self):
        huge = struct.pack("<I", hp.MAX_READ)
        node = FakeNode(storage={(0, bytes(CONTRACT), toy.CODE_SLOT): huge})
        out = self.run_with(node)
        self.assertEqual(out.code, 2)
        self.assertIn("too large", out.data)

    def test_node_closing_mid_run(self):
        def override(m, f):
            if m == 4:
                raise OSError("node gone")
            return None

        node = FakeNode(storage=storage_with(PROGRAM), override=override)
        out = self.run_with(node)
        self.assertIsNone(out.code)
        self.assertIn("host protocol error", out.status["stderr"])

    def test_raw_frames_reach_the_node(self):
        cases = [("02", "unknown message id 2"), ("07", "unknown message id 7"), ("0f", "unknown message id 15"),
                 ("0300000000", "empty result"), ("0305000000" "00", "connection reset"),
                 ("03020000000007", "unknown type 7")]
        for raw, error in cases:
            with self.subTest(raw=raw):
                http_json(manager.url, "POST", "/_control/faults", {"execution": {"mode": "raw", "raw": raw}})
                node = FakeNode(storage=storage_with(PROGRAM))
                self.run_with(node)
                self.assertIn(error, str(node.error))

    def test_drop_closes_without_a_call(self):
        http_json(manager.url, "POST", "/_control/faults", {"execution": {"mode": "drop"}})
        node = FakeNode(storage=storage_with(PROGRAM))
        self.run_with(node)
        self.assertEqual(str(node.error), "connection reset")
        self.assertEqual(node.calls, [])

    def test_no_connect_until_deleted(self):
        http_json(manager.url, "POST", "/_control/faults", {"execution": {"mode": "no_connect", "count": 1}})
        node = FakeNode(storage=storage_with(PROGRAM))
        self.addCleanup(node.close)
        eid = start_run(manager.url, node, calldata={"method": "m", "args": []})
        self.assertFalse(node.done.wait(0.3))
        self.assertIsNone(node.conn)
        http_json(manager.url, "DELETE", "/zelkor/%d?wait_timeout_ms=2000" % eid)
        st = http_json(manager.url, "GET", "/zelkor/%d" % eid)
        self.assertIn("execution cancelled", st["status"]["stderr"])
        # the count is used up: the next run connects and finishes
        node2 = FakeNode(storage=storage_with(PROGRAM))
        self.assertEqual(self.run_with(node2).code, 0)

    def test_hang_mode_connects_and_waits(self):
        http_json(manager.url, "POST", "/_control/faults", {"execution": {"mode": "hang"}})
        node = FakeNode(storage=storage_with(PROGRAM))
        self.addCleanup(node.close)
        eid = start_run(manager.url, node, calldata={"method": "m", "args": []})
        wait_until(lambda: node.conn is not None, what="connection")
        self.assertFalse(node.done.wait(0.2))
        http_json(manager.url, "DELETE", "/zelkor/%d?wait_timeout_ms=2000" % eid)
        self.assertTrue(node.done.wait(LIMIT))
        self.assertEqual(str(node.error), "connection reset")


if __name__ == "__main__":
    unittest.main()

"""Contract runs end to end: the test plays the node (run request over HTTP, host calls on
the socket) against the stand-in manager, for every host method and toy statement."""

import json
import os
import struct
import unittest

from standin_support import (CONTRACT, SENDER, STANDIN, ZERO, FakeNode, ManagerProcess, apply_changes,
                             finish_run, http_json, http_request, message_cost, rlp, start_run, wait_until)
from zelkor_standin import toy
from zelkor_standin.calldata import Address, decode, encode
from zelkor_standin.vectors import same

EXERCISE = open(os.path.join(STANDIN, "contracts", "exercise.toy"), "rb").read()
SELFTEST = open(os.path.join(STANDIN, "contracts", "selftest.toy"), "rb").read()
OTHER = Address(bytes([0x07]) * 20)

manager = None


def setUpModule():
    global manager
    manager = ManagerProcess(["--modules", "running"])


def tearDownModule():
    manager.stop()


def deployed_storage(code=EXERCISE, contract=CONTRACT):
    """Storage of a contract after a successful deploy, as the node would hold it."""
    node = FakeNode()
    try:
        eid = start_run(manager.url, node, calldata={}, code=code, is_init=True, contract=contract)
        out = finish_run(manager.url, node, eid)
    finally:
        node.close()
    assert out.code == 0, out.return_data
    storage = {}
    apply_changes(storage, contract, out.return_data["storage_changes"])
    return storage


class RunCase(unittest.TestCase):
    storage = None

    @classmethod
    def setUpClass(cls):
        cls.storage = deployed_storage()

    def setUp(self):
        http_request(manager.url, "POST", "/_control/reset")

    def call(self, method, *args, node=None, calldata=None, **node_kw):
        node = node or FakeNode(storage=self.storage, **node_kw)
        self.addCleanup(node.close)
        cd = calldata if calldata is not None else {"method": method, "args": list(args)}
        eid = start_run(manager.url, node, calldata=cd)
        return finish_run(manager.url, node, eid)


class DeployTest(unittest.TestCase):
    def test_deploy_writes_the_code_slot_and_runs_the_constructor(self):
        node = FakeNode()
        self.addCleanup(node.close)
        out = finish_run(manager.url, node, start_run(manager.url, node, calldata={}, code=EXERCISE, is_init=True))
        self.assertEqual(out.code, 0)
        self.assertEqual(out.data, "deployed")
        changes = out.return_data["storage_changes"]
        key, value = changes[0]
        self.assertEqual(key, toy.CODE_SLOT + bytes(4))
        self.assertEqual(struct.unpack("<I", value[:4])[0], len(EXERCISE))
        self.assertEqual(value[4:4 + len(EXERCISE)], EXERCISE)
        self.assertEqual(len(value) % 32, 0)
        self.assertTrue(all(b == 0 for b in value[4 + len(EXERCISE):]))
        for k, v in changes:
            self.assertEqual(len(k), 36)
            self.assertEqual(len(v) % 32, 0)
        self.assertEqual(out.stdout, "deployed by 0x%s\n" % bytes(SENDER).hex())
        self.assertEqual(out.return_data["events"], [])

    def test_code_slot_is_sha3_of_zero_slot_and_one(self):
        import hashlib
        self.assertEqual(toy.CODE_SLOT, hashlib.sha3_256(bytes(32) + b"\x01\x00\x00\x00").digest())

    def test_invalid_code_is_a_vm_error(self):
        node = FakeNode()
        self.addCleanup(node.close)
        out = finish_run(manager.url, node, start_run(manager.url, node, calldata={}, code=b"not json", is_init=True))
        self.assertEqual(out.code, 2)
        self.assertIn("invalid contract", out.data)

    def test_call_without_code_in_storage_is_a_vm_error(self):
        node = FakeNode()
        self.addCleanup(node.close)
        out = finish_run(manager.url, node, start_run(manager.url, node, calldata={"method": "load", "args": ["x"]}))
        self.assertEqual(out.code, 2)
        self.assertEqual(out.data, "no contract code at address")

    def test_self_test_contract_succeeds_without_calldata(self):
        self.assertEqual(len(SELFTEST), 1318)
        self.assertTrue(SELFTEST.startswith(b"# v0.1.0\n# lib "))
        node = FakeNode()
        self.addCleanup(node.close)
        out = finish_run(manager.url, node, start_run(manager.url, node, calldata=b"\x06", code=SELFTEST,
                                                      is_init=True, contract=ZERO, sender=ZERO))
        self.assertEqual(out.code, 0, out.return_data)
        self.assertEqual(out.data["answer"], "OK")
        self.assertIn("Hello world!", out.data["page"])
        self.assertEqual(len(node.eq_outputs), 2)
        self.assertIn("OK\n", out.stdout)

    def test_self_test_fails_with_user_error_on_a_wrong_answer(self):
        http_json(manager.url, "POST", "/_control/faults", {"llm_default": "NO"})
        node = FakeNode()
        self.addCleanup(node.close)
        out = finish_run(manager.url, node, start_run(manager.url, node, calldata=b"\x06", code=SELFTEST,
                                                      is_init=True, contract=ZERO))
        self.assertEqual(out.code, 1)
        self.assertEqual(out.data, "unexpected answer: NO")

    def test_self_test_is_an_internal_error_when_a_module_is_down(self):
        http_json(manager.url, "POST", "/_control/faults", {"modules": {"Web": "stopped"}})
        self.addCleanup(http_json, manager.url, "POST", "/_control/faults", {"modules": {"Web": "running"}})
        node = FakeNode()
        self.addCleanup(node.close)
        out = finish_run(manager.url, node, start_run(manager.url, node, calldata=b"\x06", code=SELFTEST,
                                                      is_init=True, contract=ZERO))
        self.assertEqual(out.code, 3)
        self.assertIn("Web is not running", out.data)


class StorageTest(RunCase):
    def test_store_emits_an_event_and_a_storage_change(self):
        out = self.call("store", "greeting", "hi")
        self.assertEqual(out.code, 0)
        self.assertIsNone(out.data)
        self.assertEqual(out.return_data["events"], [[b"stored", b"greeting", encode("hi")]])
        (key, value), = out.return_data["storage_changes"]
        self.assertEqual(key, toy.slot_of("greeting") + bytes(4))
        self.assertEqual(value, toy.slot_value(encode("hi")))

    def test_load_reads_the_state_the_run_builds_on(self):
        storage = dict(self.storage)
        apply_changes(storage, CONTRACT, self.call("store", "k", [1, b"\x02"]).return_data["storage_changes"])
        node = FakeNode(storage=storage)
        out = self.call("load", "k", node=node)
        self.assertTrue(same(out.data, [1, b"\x02"]))
        reads = [c for c in node.calls if c[0] == "StorageRead"]
        self.assertTrue(all(c[1] == 0 and c[2] == bytes(CONTRACT) for c in reads))

    def test_load_of_an_empty_slot_is_null(self):
        self.assertIsNone(self.call("load", "never-written").data)

    def test_count_reads_its_own_write(self):
        out = self.call("count")
        self.assertEqual(out.data, 1)
        self.assertEqual(out.return_data["events"], [[b"counted", encode(1)]])

    def test_write_in_a_read_only_method_is_a_vm_error(self):
        out = self.call("bad_write")
        self.assertEqual(out.code, 2)
        self.assertEqual(out.data, "storage write in a read-only method")

    def test_read_of_another_contract_at_each_point(self):
        slot = toy.slot_of("k")
        storage = dict(self.storage)
        for t, v in ((0, "default"), (1, "finalized"), (2, "accepted")):
            storage[(t, bytes(OTHER), slot)] = toy.slot_value(encode(v))
        for point, t in toy.POINTS.items():
            with self.subTest(point=point):
                node = FakeNode(storage=storage)
                out = self.call("read", OTHER, "k", point, node=node)
                self.assertEqual(out.data, [point, 0])
                self.assertIn(("StorageRead", t, bytes(OTHER), slot, 0, 4), node.calls)

    def test_read_answered_absent_gives_null_and_the_status(self):
        out = self.call("read", OTHER, "k", "accepted", storage_status={(2, bytes(OTHER), toy.slot_of("k")): 1})
        self.assertEqual(out.data, [None, 1])

    def test_schema_lists_the_methods(self):
        out = self.call(None, calldata={"method": "#get-schema"})
        schema = json.loads(out.data)
        self.assertTrue(schema["methods"]["load"]["readonly"])
        self.assertFalse(schema["methods"]["store"]["readonly"])

    def test_schema_run_reads_code_from_the_zero_address(self):
        node = FakeNode(storage={(0, bytes(20), toy.CODE_SLOT): toy.slot_value(EXERCISE)})
        self.addCleanup(node.close)
        out = finish_run(manager.url, node, start_run(manager.url, node, calldata={"method": "#get-schema"},
                                                      contract=ZERO, sender=ZERO))
        self.assertEqual(out.code, 0)
        self.assertIn("whoami", json.loads(out.data)["methods"])


class NondetTest(RunCase):
    def test_leader_posts_its_outputs(self):
        node = FakeNode(storage=self.storage)
        out = self.call("nondet_literal", "x", 5, node=node)
        self.assertEqual(out.data, ["x", 5])
        self.assertEqual(node.eq_outputs, [encode("x"), encode(5)])
        self.assertIsNone(node.disagreement)

    def test_validator_agrees_with_equal_outputs(self):
        node = FakeNode(storage=self.storage, leader_outputs=[encode("x"), encode(5)])
        out = self.call("nondet_literal", "x", 5, node=node)
        self.assertEqual(out.code, 0)
        self.assertIsNone(node.disagreement)
        self.assertNotIn("NotifyNondetDisagreement", [c[0] for c in node.calls])

    def test_validator_reports_the_call_that_differs_and_takes_the_leaders_value(self):
        node = FakeNode(storage=self.storage, leader_outputs=[encode("x"), encode(6)])
        out = self.call("nondet_literal", "x", 5, node=node)
        self.assertEqual(out.code, 0)
        self.assertEqual(out.data, ["x", 6])
        self.assertEqual(node.disagreement, 1)

    def test_llm_answers_differ_between_leader_and_validator(self):
        leader = FakeNode(storage=self.storage)
        self.assertEqual(self.call("ask", "q?", node=leader).data, "OK")
        http_json(manager.url, "POST", "/_control/faults", {"llm_answers": {"q?": "KO"}})
        validator = FakeNode(storage=self.storage, leader_outputs=leader.eq_outputs)
        out = self.call("ask", "q?", node=validator)
        self.assertEqual(validator.disagreement, 0)
        self.assertEqual(out.data, "OK")

    def test_a_sync_run_replays_the_leaders_values_without_judging_them(self):
        # The leader's answer was OK; this node's module answers otherwise now, or is down.
        cases = [("validator", False, {"llm_default": "NO"}, 0), ("sync", True, {"llm_default": "NO"}, None),
                 ("sync, module down", True, {"modules": {"Llm": "stopped"}}, None)]
        self.addCleanup(http_json, manager.url, "POST", "/_control/faults", {"modules": {"Llm": "running"}})
        for name, is_sync, faults, disagreement in cases:
            with self.subTest(name):
                http_request(manager.url, "POST", "/_control/reset")
                http_json(manager.url, "POST", "/_control/faults", {"modules": {"Llm": "running"}, **faults})
                node = FakeNode(storage=self.storage, leader_outputs=[encode("OK")])
                self.addCleanup(node.close)
                out = finish_run(manager.url, node, start_run(manager.url, node, is_sync=is_sync,
                                                              calldata={"method": "ask", "args": ["q?"]}))
                self.assertEqual(out.code, 0, out.data)
                self.assertEqual(out.data, "OK")
                self.assertEqual(node.disagreement, disagreement)
                self.assertEqual(node.eq_outputs, [encode("OK")])

    def test_llm_default_is_set_and_removed_by_the_control_route(self):
        for faults, answer in (({"llm_default": "NO"}, "NO"), ({"llm_default": None}, "OK")):
            http_json(manager.url, "POST", "/_control/faults", faults)
            self.assertEqual(self.call("ask", "q?").data, answer, faults)

    def test_web_page_from_the_control_route(self):
        http_json(manager.url, "POST", "/_control/faults", {"web_pages": {"https://x.example/": "page text"}})
        self.assertEqual(self.call("render", "https://x.example/").data, "page text")

    def test_missing_leader_output_is_a_vm_error(self):
        out = self.call("nondet_literal", "x", 5, leader_outputs=[encode("x")])
        self.assertEqual(out.code, 2)
        self.assertIn("no leader output for nondet call 1", out.data)

    def test_module_call_outside_nondet_is_a_vm_error(self):
        out = self.call("llm_outside_nondet")
        self.assertEqual(out.code, 2)


class ErrorsTest(RunCase):
    def test_result_codes(self):
        for method, code in (("user_error", 1), ("vm_error", 2), ("internal_error", 3)):
            with self.subTest(method=method):
                out = self.call(method, "boom")
                self.assertEqual(out.code, code)
                self.assertTrue(same(out.return_data, {"data": "boom"}))

    def test_require_and_unknown_method(self):
        self.assertEqual(self.call("require", 1).data, "fine")
        out = self.call("require", 2)
        self.assertEqual((out.code, out.data), (1, "arg must be 1"))
        out = self.call("nope")
        self.assertEqual((out.code, out.data), (1, "unknown method nope"))

    def test_undecodable_calldata_is_a_vm_error(self):
        out = self.call(None, calldata=b"\x07")
        self.assertEqual(out.code, 2)
        self.assertIn("invalid calldata", out.data)

    def test_hang_until_deleted(self):
        node = FakeNode(storage=self.storage)
        self.addCleanup(node.close)
        eid = start_run(manager.url, node, calldata={"method": "hang", "args": []})
        wait_until(lambda: any(c[0] == "StorageRead" for c in node.calls), what="the run to start")
        self.assertFalse(node.done.wait(0.2))
        st = http_json(manager.url, "GET", "/zelkor/%d" % eid)
        self.assertIsNone(st["status"])
        self.assertIn(str(eid), http_json(manager.url, "GET", "/status")["executions"])
        answer = http_json(manager.url, "DELETE", "/zelkor/%d?wait_timeout_ms=2000" % eid)
        self.assertEqual(answer["result"], "deleted")
        st = http_json(manager.url, "GET", "/zelkor/%d" % eid)
        self.assertEqual(st["status"]["stdout"], "hanging\n")
        self.assertNotIn(str(eid), http_json(manager.url, "GET", "/status")["executions"])
        node.done.wait(5)
        self.assertIsNone(node.result)


class FuelTest(RunCase):
    def test_fuel_is_reported_and_remaining_fuel_read(self):
        node = FakeNode(storage=self.storage, remaining_fuel=12345)
        out = self.call("fuel", 1000, node=node)
        self.assertEqual(out.data, 12345)
        self.assertEqual(node.fuel_consumed, [1000])

    def test_fuel_beyond_u64_is_a_vm_error(self):
        self.assertEqual(self.call("fuel", 1 << 64).code, 2)


class MessagesTest(RunCase):
    def test_post_message_on_acceptance(self):
        node = FakeNode(storage=self.storage)
        out = self.call("post", OTHER, {"method": "ping"}, {"value": 5, "on": "accepted"}, node=node)
        self.assertEqual(out.data, 0)
        (m,) = node.messages
        self.assertEqual((m["type"], m["recipient"], m["value"], m["on_acceptance"]), (1, bytes(OTHER), 5, True))
        self.assertEqual(m["data"], rlp([encode({"method": "ping"}), False]))
        payload = json.loads([c for c in node.calls if c[0] == "PostMessage"][0][4])
        self.assertEqual(payload, {"value": "0x5", "on": "accepted"})

    def test_post_message_without_on_is_not_on_acceptance(self):
        node = FakeNode(storage=self.storage)
        self.call("post", OTHER, b"\x01\x02", {}, node=node)
        self.assertFalse(node.messages[0]["on_acceptance"])
        self.assertEqual(node.messages[0]["calldata"], b"\x01\x02")

    def test_invalid_on_ends_the_node_loop(self):
        node = FakeNode(storage=self.storage)
        out = self.call("post", OTHER, {}, {"on": "Accepted"}, node=node)
        self.assertIsNone(out.code)
        self.assertIn("invalid tx.on", str(node.error))
        self.assertIn("host protocol error", out.status["stderr"])

    def test_deploy_contract_message(self):
        node = FakeNode(storage=self.storage)
        out = self.call("deploy", "code text", {"args": [1]}, {"salt_nonce": 7, "value": 2}, node=node)
        self.assertEqual(out.data, 0)
        (m,) = node.messages
        self.assertEqual((m["recipient"], m["salt_nonce"], m["value"]), (bytes(20), 7, 2))
        self.assertEqual(m["data"], rlp([b"code text", encode({"args": [1]}), False]))

    def test_eth_send(self):
        node = FakeNode(storage=self.storage)
        out = self.call("eth_send", OTHER, b"\xde\xad", {"value": 1 << 70}, node=node)
        self.assertEqual(out.data, 0)
        (m,) = node.messages
        self.assertEqual((m["type"], m["data"], m["value"]), (0, b"\xde\xad", 1 << 70))

    def test_budget_refusal_answers_4_and_refuses_later_posts(self):
        self.assertEqual(message_cost(0), 10)
        node = FakeNode(storage=self.storage, chain_receipt=9)
        out = self.call("post_twice", OTHER, b"", node=node)
        self.assertEqual(out.data, [4, 4])
        self.assertEqual(node.messages, [])


class ChainTest(RunCase):
    def test_eth_call_answer_and_host_error(self):
        node = FakeNode(storage=self.storage, eth={bytes(OTHER): b"\x00\x2a"})
        out = self.call("eth_call", OTHER, b"\x70\xa0\x82\x31", node=node)
        self.assertEqual(out.data, [b"\x00\x2a", 0])
        self.assertIn(("EthCall", bytes(OTHER), b"\x70\xa0\x82\x31"), node.calls)
        out = self.call("eth_call", OTHER, b"", eth={bytes(OTHER): 2})
        self.assertEqual(out.data, [None, 2])

    def test_balance_is_read_little_endian(self):
        out = self.call("balance", OTHER, balances={bytes(OTHER): (1 << 200) + 3})
        self.assertEqual(out.data, [(1 << 200) + 3, 0])
        out = self.call("balance", OTHER, balances={bytes(OTHER): ("status", 1)})
        self.assertEqual(out.data, [None, 1])


class OutputTest(RunCase):
    def test_stdout_stderr_and_vm_log_are_in_the_status(self):
        out = self.call("print", "hello")
        self.assertEqual(out.data, "0x" + "22" * 32)
        self.assertEqual(out.status["stdout"], "hello\n")
        self.assertEqual(out.status["stderr"], "to stderr\n")
        self.assertEqual(out.status["zelkor_log"], [{"said": "hello"}])

    def test_message_fields_reach_the_contract(self):
        node = FakeNode(storage=self.storage)
        self.addCleanup(node.close)
        eid = start_run(manager.url, node, calldata={"method": "whoami", "args": []}, value=9,
                        timestamp="2026-04-03T09:54:15Z")
        out = finish_run(manager.url, node, eid)
        self.assertTrue(same(out.data, {"contract": CONTRACT, "sender": SENDER, "value": 9,
                                        "datetime": "2026-04-03T09:54:15Z", "chain_id": "1"}))


class SignTest(RunCase):
    """The signing callback: POST of the raw bytes with the admin token as bearer token."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        import hashlib
        import http.server
        import threading
        seen = cls.seen = []

        class Admin(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                seen.append((self.path, self.headers.get("Authorization"), body))
                if self.path != "/admin/zelkor/sign" or self.headers.get("Authorization") != "Bearer " + "ab" * 32:
                    self.send_response(401)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                sig = hashlib.sha512(body).digest() + b"\x1b"
                self.send_response(200)
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Length", str(len(sig)))
                self.end_headers()
                self.wfile.write(sig)

        cls.admin = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Admin)
        threading.Thread(target=cls.admin.serve_forever, daemon=True).start()
        cls.sign_url = "http://127.0.0.1:%d/admin/zelkor/sign" % cls.admin.server_address[1]

    @classmethod
    def tearDownClass(cls):
        cls.admin.shutdown()
        cls.admin.server_close()

    def sign(self, token):
        import hashlib
        node = FakeNode(storage=self.storage)
        self.addCleanup(node.close)
        eid = start_run(manager.url, node, calldata={"method": "sign", "args": [b"to sign"]},
                        sign_url=self.sign_url, admin_token=token)
        return finish_run(manager.url, node, eid), hashlib.sha512(b"to sign").digest() + b"\x1b"

    def test_signature_comes_back(self):
        out, sig = self.sign("ab" * 32)
        self.assertEqual(out.data, [sig, 200])
        self.assertEqual(self.seen[-1], ("/admin/zelkor/sign", "Bearer " + "ab" * 32, b"to sign"))

    def test_refused_token_gives_null_and_the_status(self):
        out, _ = self.sign("cd" * 32)
        self.assertEqual(out.data, [None, 401])


class DecodeResultTest(unittest.TestCase):
    """The return data of every result is one calldata map with "data"."""

    def test_success_shape(self):
        node = FakeNode()
        self.addCleanup(node.close)
        out = finish_run(manager.url, node, start_run(manager.url, node, calldata={}, code=EXERCISE, is_init=True))
        self.assertEqual(sorted(out.return_data), ["data", "events", "storage_changes"])
        self.assertEqual(decode(node.result[1]), out.return_data)


if __name__ == "__main__":
    unittest.main()


class FaultKeysTest(unittest.TestCase):
    """Faults of the execution and module routes that the node's clean-up paths meet."""

    def setUp(self):
        http_request(manager.url, "POST", "/_control/reset")

    def finished(self):
        node = FakeNode()
        self.addCleanup(node.close)
        eid = start_run(manager.url, node, calldata={}, code=SELFTEST, is_init=True)
        node.done.wait(10)
        wait_until(lambda: http_json(manager.url, "GET", "/_control/state")["executions"][str(eid)]["done"],
                   what="execution %d to end" % eid)
        return eid

    def test_zelkor_get_error(self):
        eid = self.finished()
        http_json(manager.url, "POST", "/_control/faults", {"zelkor_get_error": {"count": 1, "status": 502, "body": "gone"}})
        self.assertEqual(http_request(manager.url, "GET", "/zelkor/%d" % eid), (502, b"gone"))
        self.assertIsNotNone(http_json(manager.url, "GET", "/zelkor/%d" % eid)["status"])

    def test_zelkor_status_null_after_the_end(self):
        eid = self.finished()
        http_json(manager.url, "POST", "/_control/faults", {"zelkor_status_null": {"count": 1}})
        self.assertIsNone(http_json(manager.url, "GET", "/zelkor/%d" % eid)["status"])
        self.assertIsNotNone(http_json(manager.url, "GET", "/zelkor/%d" % eid)["status"])

    def test_delete_error_leaves_the_execution(self):
        eid = self.finished()
        http_json(manager.url, "POST", "/_control/faults", {"delete_error": {"count": 1, "status": 500}})
        self.assertEqual(http_request(manager.url, "DELETE", "/zelkor/%d?wait_timeout_ms=0" % eid)[0], 500)
        self.assertIn(str(eid), http_json(manager.url, "GET", "/status")["executions"])
        self.assertEqual(http_request(manager.url, "DELETE", "/zelkor/%d?wait_timeout_ms=0" % eid)[0], 200)

    def test_module_stop_error(self):
        http_json(manager.url, "POST", "/_control/faults", {"module_stop_error": {"count": 1, "status": 503}})
        body = json.dumps({"module_type": "Web"}).encode()
        self.assertEqual(http_request(manager.url, "POST", "/module/stop", body)[0], 503)
        self.assertEqual(http_json(manager.url, "GET", "/status")["web_module"], "running")
        self.assertEqual(http_request(manager.url, "POST", "/module/stop", body)[0], 200)
        self.assertEqual(http_json(manager.url, "GET", "/status")["web_module"], "stopped")
        http_json(manager.url, "POST", "/_control/faults", {"modules": {"Web": "running"}})

"""The manager's HTTP API as the node uses it, and the test-only control routes."""

import http.client
import json
import time
import unittest

from standin_support import (CONTRACT, LIMIT, FakeNode, ManagerProcess, finish_run, http_json, http_request, run_request, start_run,
                             wait_until)
from zelkor_standin import toy
from zelkor_standin.calldata import encode

PROGRAM = b'{"toy": 1, "methods": {"m": [["return", 1]]}}'

manager = None


def setUpModule():
    global manager
    manager = ManagerProcess()


def tearDownModule():
    manager.stop()


def node_with_program():
    return FakeNode(storage={(0, bytes(CONTRACT), toy.CODE_SLOT): toy.slot_value(PROGRAM)})


class ApiCase(unittest.TestCase):
    def setUp(self):
        http_json(manager.url, "POST", "/_control/reset")
        http_json(manager.url, "POST", "/_control/faults", {"modules": {"Llm": "stopped", "Web": "stopped"}})

    def post(self, path, body):
        return http_request(manager.url, "POST", path, body)


class StatusAndModulesTest(ApiCase):
    def test_status_shape(self):
        st = http_json(manager.url, "GET", "/status")
        self.assertEqual(sorted(st), ["executions", "llm_module", "permits", "web_module"])
        self.assertEqual((st["llm_module"], st["web_module"]), ("stopped", "stopped"))
        self.assertEqual(sorted(st["permits"]), ["current", "max"])

    def test_module_start_and_stop(self):
        for name, key in (("Llm", "llm_module"), ("Web", "web_module")):
            with self.subTest(name):
                status, body = self.post("/module/start", {"module_type": name, "config": None,
                                                           "allow_empty_backends": False})
                self.assertEqual(status, 200)
                self.assertEqual(json.loads(body)["result"], "started")
                self.assertEqual(http_json(manager.url, "GET", "/status")[key], "running")
                status, _ = self.post("/module/stop", {"module_type": name})
                self.assertEqual(status, 200)
                self.assertEqual(http_json(manager.url, "GET", "/status")[key], "stopped")

    def test_module_requests_are_checked(self):
        cases = [{"module_type": "llm"}, {"module_type": None}, {}, {"module_type": "Llm", "config": 3},
                 {"module_type": "Llm", "allow_empty_backends": "no"}]
        for body in cases:
            with self.subTest(body=body):
                self.assertEqual(self.post("/module/start", body)[0], 400)
        self.assertEqual(self.post("/module/stop", {"module_type": "Other"})[0], 400)
        self.assertEqual(http_request(manager.url, "POST", "/module/start", b"{not json")[0], 400)

    def test_module_start_fault_and_forced_state(self):
        http_json(manager.url, "POST", "/_control/faults", {"module_start_error": {"count": 2, "status": 503}})
        body = {"module_type": "Llm", "config": None, "allow_empty_backends": False}
        self.assertEqual([self.post("/module/start", body)[0] for _ in range(3)], [503, 503, 200])
        http_json(manager.url, "POST", "/_control/faults", {"modules": {"Llm": "failed"}})
        self.assertEqual(http_json(manager.url, "GET", "/status")["llm_module"], "failed")

    def test_status_fault(self):
        http_json(manager.url, "POST", "/_control/faults", {"status_error": {"count": 1, "body": "down"}})
        self.assertEqual(http_request(manager.url, "GET", "/status"), (500, b"down"))
        self.assertEqual(http_request(manager.url, "GET", "/status")[0], 200)

    def test_unknown_routes(self):
        self.assertEqual(http_request(manager.url, "GET", "/nothing")[0], 404)
        self.assertEqual(http_request(manager.url, "GET", "/permits")[0], 405)


class PermitsTest(ApiCase):
    def test_set_permits(self):
        status, body = self.post("/permits", {"permits": 3})
        self.assertEqual((status, json.loads(body)["permits"]), (200, 3))
        self.assertEqual(http_json(manager.url, "GET", "/status")["permits"]["current"], 3)
        for bad in ({"permits": 0}, {"permits": -1}, {"permits": "3"}, {"permits": True}, {},
                    {"permits": 1 << 40}):
            with self.subTest(bad=bad):
                self.assertEqual(self.post("/permits", bad)[0], 400)
        self.post("/permits", {"permits": 8})

    def test_runs_beyond_the_permits_wait(self):
        self.post("/permits", {"permits": 1})
        self.addCleanup(self.post, "/permits", {"permits": 8})
        http_json(manager.url, "POST", "/_control/faults", {"execution": {"mode": "hang"}})
        first = node_with_program()
        self.addCleanup(first.close)
        e1 = start_run(manager.url, first, calldata={"method": "m", "args": []})
        wait_until(lambda: first.conn is not None, what="first run to connect")
        second = node_with_program()
        self.addCleanup(second.close)
        e2 = start_run(manager.url, second, calldata={"method": "m", "args": []})
        self.assertFalse(second.done.wait(0.3))
        self.assertIsNone(second.conn)
        http_json(manager.url, "DELETE", "/zelkor/%d?wait_timeout_ms=2000" % e1)
        self.assertEqual(finish_run(manager.url, second, e2).code, 0)


class RunRequestTest(ApiCase):
    def test_valid_request_answers_result_and_id(self):
        node = node_with_program()
        self.addCleanup(node.close)
        status, body = self.post("/zelkor/run", encode(run_request(node, calldata={"method": "m", "args": []})))
        self.assertEqual(status, 200)
        answer = json.loads(body)
        self.assertEqual(sorted(answer), ["id", "result"])
        self.assertIsInstance(answer["id"], int)
        out = finish_run(manager.url, node, answer["id"])
        self.assertEqual(out.code, 0)

    def test_malformed_requests_are_refused_with_400(self):
        node = node_with_program()
        self.addCleanup(node.close)
        good = run_request(node, calldata={})

        def variant(change):
            req = dict(good, message=dict(good["message"]))
            change(req)
            return encode(req)

        cases = {
            "not calldata": b"\x07",
            "not a map": encode([1]),
            "permissions not a text": variant(lambda r: r.update(permissions=1)),
            "permissions not letters": variant(lambda r: r.update(permissions="r w")),
            "major not 0": variant(lambda r: r.update(major=1)),
            "missing code": variant(lambda r: r.pop("code")),
            "code as text": variant(lambda r: r.update(code="x")),
            "calldata as text": variant(lambda r: r.update(calldata="x")),
            "host not unix": variant(lambda r: r.update(host="tcp://x")),
            "timestamp with fraction": variant(lambda r: r.update(timestamp="2026-05-10T00:00:00.5Z")),
            "datetime differs": variant(lambda r: r["message"].update(datetime="2026-05-10T00:00:01Z")),
            "chain id as integer": variant(lambda r: r["message"].update(chain_id=1)),
            "value as text": variant(lambda r: r["message"].update(value="0")),
            "address as bytes": variant(lambda r: r["message"].update(contract_address=bytes(20))),
            "message key extra": variant(lambda r: r["message"].update(date="x")),
            "host data not JSON": variant(lambda r: r.update(host_data="{")),
            "extra args not texts": variant(lambda r: r.update(extra_args=[1])),
            "is_sync not bool": variant(lambda r: r.update(is_sync=0)),
        }
        for name, body in cases.items():
            with self.subTest(name):
                self.assertEqual(self.post("/zelkor/run", body)[0], 400)
        self.assertEqual(self.post("/zelkor/run", variant(lambda r: r.update(code=None)))[0], 200)
        self.assertEqual(self.post("/zelkor/run", variant(lambda r: r.update(permissions="r")))[0], 200)

    def test_injected_run_failure_then_recovery(self):
        http_json(manager.url, "POST", "/_control/faults", {"run_error": {"count": 1, "status": 500, "body": "boom"}})
        node = node_with_program()
        self.addCleanup(node.close)
        body = encode(run_request(node, calldata={"method": "m", "args": []}))
        self.assertEqual(self.post("/zelkor/run", body), (500, b"boom"))
        status, answer = self.post("/zelkor/run", body)
        self.assertEqual(status, 200)
        self.assertEqual(finish_run(manager.url, node, json.loads(answer)["id"]).code, 0)

    def test_run_delay(self):
        http_json(manager.url, "POST", "/_control/faults", {"run_delay_ms": 300})
        node = node_with_program()
        self.addCleanup(node.close)
        t0 = time.monotonic()
        eid = start_run(manager.url, node, calldata={"method": "m", "args": []})
        self.assertGreaterEqual(time.monotonic() - t0, 0.3)
        http_json(manager.url, "POST", "/_control/faults", {"run_delay_ms": None})
        finish_run(manager.url, node, eid)

    def test_delete_delay(self):
        node = node_with_program()
        self.addCleanup(node.close)
        eid = start_run(manager.url, node, calldata={"method": "m", "args": []})
        finish_run(manager.url, node, eid)
        http_json(manager.url, "POST", "/_control/faults", {"delete_delay_ms": 300})
        self.addCleanup(http_json, manager.url, "POST", "/_control/faults", {"delete_delay_ms": None})
        t0 = time.monotonic()
        http_json(manager.url, "DELETE", "/zelkor/%d?wait_timeout_ms=0" % eid)
        self.assertGreaterEqual(time.monotonic() - t0, 0.3)

    def test_status_delay(self):
        http_json(manager.url, "POST", "/_control/faults", {"status_delay": {"count": 1, "ms": 300}})
        t0 = time.monotonic()
        http_json(manager.url, "GET", "/status")
        self.assertGreaterEqual(time.monotonic() - t0, 0.3)
        self.assertNotIn("status_delay", http_json(manager.url, "GET", "/_control/state")["faults"])

    def test_chunked_body_is_read(self):
        node = node_with_program()
        self.addCleanup(node.close)
        body = encode(run_request(node, calldata={"method": "m", "args": []}))
        conn = http.client.HTTPConnection("127.0.0.1", int(manager.url.rsplit(":", 1)[1]), timeout=10)
        conn.putrequest("POST", "/zelkor/run")
        conn.putheader("Transfer-Encoding", "chunked")
        conn.endheaders()
        for part in (body[:10], body[10:]):
            conn.send(b"%x\r\n%s\r\n" % (len(part), part))
        conn.send(b"0\r\n\r\n")
        r = conn.getresponse()
        self.assertEqual(r.status, 200)
        eid = json.loads(r.read())["id"]
        conn.close()
        self.assertEqual(finish_run(manager.url, node, eid).code, 0)

    def test_requests_are_recorded_for_tests(self):
        node = node_with_program()
        self.addCleanup(node.close)
        eid = start_run(manager.url, node, calldata={"method": "m", "args": []})
        finish_run(manager.url, node, eid, wait_ms=123)
        reqs = manager.requests()
        run = [r for r in reqs if r["path"] == "/zelkor/run"][-1]
        self.assertEqual(run["calldata"]["t"], "map")
        delete = [r for r in reqs if r["method"] == "DELETE"][-1]
        self.assertEqual((delete["path"], delete["query"]), ("/zelkor/%d" % eid, {"wait_timeout_ms": "123"}))


class ExecutionRoutesTest(ApiCase):
    def test_unknown_ids_and_bad_queries(self):
        self.assertEqual(http_request(manager.url, "GET", "/zelkor/999999")[0], 404)
        self.assertEqual(http_request(manager.url, "DELETE", "/zelkor/999999?wait_timeout_ms=0")[0], 404)
        self.assertEqual(http_request(manager.url, "GET", "/zelkor/abc")[0], 400)
        node = node_with_program()
        self.addCleanup(node.close)
        eid = start_run(manager.url, node, calldata={"method": "m", "args": []})
        self.assertEqual(http_request(manager.url, "DELETE", "/zelkor/%d?wait_timeout_ms=-1" % eid)[0], 400)
        finish_run(manager.url, node, eid)
        self.assertEqual(http_request(manager.url, "DELETE", "/zelkor/%d?wait_timeout_ms=0" % eid)[0], 200)

    def test_execution_info_in_status(self):
        http_json(manager.url, "POST", "/_control/faults", {"execution": {"mode": "hang"}})
        node = node_with_program()
        self.addCleanup(node.close)
        eid = start_run(manager.url, node, calldata={"method": "m", "args": []})
        info = http_json(manager.url, "GET", "/status")["executions"][str(eid)]
        self.assertEqual(sorted(info), ["has_result", "started_at", "strict_deadline", "version"])
        self.assertFalse(info["has_result"])
        self.assertEqual(info["version"], "v0.1.0")
        http_json(manager.url, "DELETE", "/zelkor/%d?wait_timeout_ms=1000" % eid)

    def test_status_is_ready_right_after_the_result(self):
        """A sync run deletes with a wait of 0 right after the hand-over and reads the status."""
        for _ in range(5):
            node = node_with_program()
            self.addCleanup(node.close)
            eid = start_run(manager.url, node, calldata={"method": "m", "args": []}, is_sync=True)
            self.assertTrue(node.done.wait(LIMIT))
            http_json(manager.url, "DELETE", "/zelkor/%d?wait_timeout_ms=0" % eid)
            st = http_json(manager.url, "GET", "/zelkor/%d" % eid)
            self.assertIsNotNone(st["status"])

    def test_strict_deadline_ends_a_hanging_run(self):
        http_json(manager.url, "POST", "/_control/faults", {"execution": {"mode": "hang"}})
        node = node_with_program()
        self.addCleanup(node.close)
        eid = start_run(manager.url, node, calldata={"method": "m", "args": []}, minutes=0)
        self.assertTrue(node.done.wait(LIMIT))
        st = wait_until(lambda: http_json(manager.url, "GET", "/zelkor/%d" % eid)["status"], what="status")
        self.assertIn("strict deadline reached", st["stderr"])


class ExitTest(unittest.TestCase):
    def test_exit_on_control_request(self):
        m = ManagerProcess()
        try:
            http_json(m.url, "POST", "/_control/faults", {"exit": {"code": 3, "after_ms": 0}})
            self.assertEqual(m.proc.wait(LIMIT), 3)
        finally:
            m.stop()


if __name__ == "__main__":
    unittest.main()

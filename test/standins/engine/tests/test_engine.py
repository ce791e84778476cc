"""The stand-in engine answers the routes the node reads, as the Engine API shapes them."""

import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ENGINE = os.path.join(os.path.dirname(HERE), "engine.py")


class UnixConnection(http.client.HTTPConnection):
    def __init__(self, path, timeout=10):
        super().__init__("localhost", timeout=timeout)
        self.unix_path = path

    def connect(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(self.timeout)
        self.sock.connect(self.unix_path)


WEBDRIVER = {
    "id": "c0ffee",
    "names": ["/tarnwell-node-webdriver"],
    "running": True,
    "read": "2026-12-16T07:00:00.123456789Z",
    "cpu": {"total": 3000, "system": 20000, "pretotal": 1000, "presystem": 10000, "online_cpus": 2},
    "memory": {"usage": 256, "limit": 1024},
    "networks": {"eth0": {"rx_bytes": 100, "tx_bytes": 10}, "eth1": {"rx_bytes": 5, "tx_bytes": 1}},
}


class EngineTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.sock = os.path.join(cls.dir.name, "engine.sock")
        cls.proc = subprocess.Popen([sys.executable, ENGINE, "--socket", cls.sock, "--api-version", "1.41"],
                                    stdout=subprocess.PIPE, text=True)
        line = cls.proc.stdout.readline()
        assert json.loads(line)["msg"] == "engine listening", line

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait(10)
        cls.proc.stdout.close()
        cls.dir.cleanup()

    def setUp(self):
        self.post("/_control/reset", {})

    def call(self, method, path, body=None, timeout=10):
        conn = UnixConnection(self.sock, timeout)
        try:
            data = json.dumps(body).encode() if body is not None else None
            conn.request(method, path, body=data, headers={"Content-Type": "application/json"} if data else {})
            resp = conn.getresponse()
            return resp.status, dict(resp.getheaders()), resp.read()
        finally:
            conn.close()

    def get(self, path):
        status, _, body = self.call("GET", path)
        return status, json.loads(body) if body else None

    def post(self, path, body):
        status, _, _ = self.call("POST", path, body)
        self.assertEqual(status, 200)

    def test_ping_names_the_api_version(self):
        status, headers, body = self.call("GET", "/_ping")
        self.assertEqual((status, body), (200, b"OK"))
        self.assertEqual(headers["API-Version"], "1.41")

    def test_list_shows_stopped_containers_only_with_all(self):
        stopped = dict(WEBDRIVER, id="dead", names=["/other"], running=False)
        self.post("/_control/containers", {"containers": [WEBDRIVER, stopped]})
        for prefix in ("", "/v1.41"):
            _, every = self.get(prefix + "/containers/json?all=1")
            self.assertEqual([c["Id"] for c in every], ["c0ffee", "dead"])
            self.assertEqual(every[0]["Names"], ["/tarnwell-node-webdriver"])
            _, running = self.get(prefix + "/containers/json")
            self.assertEqual([c["Id"] for c in running], ["c0ffee"])

    def test_stats_has_exactly_the_engine_fields(self):
        self.post("/_control/containers", {"containers": [WEBDRIVER]})
        status, s = self.get("/v1.41/containers/c0ffee/stats?stream=false")
        self.assertEqual(status, 200)
        self.assertEqual(set(s), {"read", "cpu_stats", "precpu_stats", "memory_stats", "networks"})
        self.assertEqual(s["cpu_stats"], {"cpu_usage": {"total_usage": 3000}, "system_cpu_usage": 20000,
                                          "online_cpus": 2})
        self.assertEqual(s["precpu_stats"], {"cpu_usage": {"total_usage": 1000}, "system_cpu_usage": 10000})
        self.assertEqual(s["memory_stats"], {"usage": 256, "limit": 1024})
        self.assertEqual(s["networks"]["eth1"], {"rx_bytes": 5, "tx_bytes": 1})
        self.assertEqual(s["read"], "2026-12-16T07:00:00.123456789Z")

    def test_inspect_and_absent_containers(self):
        self.post("/_control/containers", {"containers": [dict(WEBDRIVER, running=False)]})
        _, info = self.get("/containers/c0ffee/json")
        self.assertEqual(info["State"]["Running"], False)
        self.assertEqual(info["Name"], "/tarnwell-node-webdriver")
        status, err = self.get("/containers/nope/json")
        self.assertEqual(status, 404)
        self.assertIn("No such container", err["message"])

    def test_a_restart_replaces_one_container(self):
        self.post("/_control/containers", {"containers": [WEBDRIVER]})
        self.post("/_control/container", dict(WEBDRIVER, networks={"eth0": {"rx_bytes": 3, "tx_bytes": 1}}))
        _, s = self.get("/containers/c0ffee/stats?stream=false")
        self.assertEqual(s["networks"], {"eth0": {"rx_bytes": 3, "tx_bytes": 1}})

    def test_faults(self):
        self.post("/_control/containers", {"containers": [WEBDRIVER]})
        self.post("/_control/faults", {"list": "500"})
        status, err = self.get("/containers/json?all=1")
        self.assertEqual((status, err["message"]), (500, "injected engine failure"))
        self.post("/_control/faults", {"list": None, "stats": "empty"})
        status, _, body = self.call("GET", "/containers/c0ffee/stats?stream=false")
        self.assertEqual((status, body), (200, b""))
        self.post("/_control/faults", {"stats": "malformed"})
        _, _, body = self.call("GET", "/containers/c0ffee/stats?stream=false")
        with self.assertRaises(ValueError):
            json.loads(body)

    def test_a_hang_lasts_until_the_fault_is_lifted(self):
        self.post("/_control/faults", {"*": "hang"})
        done = threading.Event()

        def hung():
            try:
                self.call("GET", "/_ping", timeout=30)
            except Exception:
                pass
            done.set()

        t = threading.Thread(target=hung)
        t.start()
        deadline = time.monotonic() + 10
        while self.get("/_control/requests")[1]["count"] < 1 and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertFalse(done.is_set())
        self.post("/_control/faults", {"*": None})
        self.assertTrue(done.wait(10))
        t.join()

    def test_requests_are_counted_without_the_control_routes(self):
        self.call("GET", "/_ping")
        self.get("/v1.41/containers/json?all=1")
        _, log = self.get("/_control/requests")
        self.assertEqual(log["count"], 2)
        self.assertEqual(log["requests"][1], {"method": "GET", "path": "/v1.41/containers/json?all=1"})


if __name__ == "__main__":
    unittest.main()

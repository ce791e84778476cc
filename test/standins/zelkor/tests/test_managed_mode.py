"""The stand-in started the way the node starts it in managed mode: from a temporary root
folder, as R/bin/zelkor-modules manager --die-with-parent --port P, its log on a pipe."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest

from standin_support import LIMIT, PYTHON, STANDIN, LogReader, answers, free_port, http_json, http_request, wait_until
from zelkor_standin.cli import active_executor

ENV_REF = re.compile(r"\$\{ENV\[([^\]]+)\]\}")


def make_root(*args):
    root = tempfile.mkdtemp(prefix="zelkor-root.")
    subprocess.run([PYTHON, os.path.join(STANDIN, "make_root.py"), root] + list(args), check=True,
                   stdout=subprocess.DEVNULL)
    return root


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state not in ("Z", "X")


class Managed:
    """A manager child of this process, started with the node's command line."""

    def __init__(self, root):
        self.port = free_port()
        self.url = "http://127.0.0.1:%d" % self.port
        self.proc = subprocess.Popen(
            [os.path.join(root, "bin", "zelkor-modules"), "manager", "--die-with-parent", "--port", str(self.port)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        self.log = LogReader(self.proc.stdout)

    def wait_listening(self):
        """True once it listens; False when it ended first (its port was taken meanwhile)."""
        wait_until(lambda: self.log.find("manager listening") or self.proc.poll() is not None,
                   what="manager to listen")
        return bool(self.log.find("manager listening"))

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


class ManagedModeTest(unittest.TestCase):
    def setUp(self):
        self.root = make_root()
        # Reads self.root when it runs: a test may replace the root with one of its own.
        self.addCleanup(lambda: shutil.rmtree(self.root, True))

    def start(self):
        # The free port is probed before the manager binds it on both loopback addresses; another
        # process may take it in between, so a manager that ends at once is started on another.
        for _ in range(3):
            m = Managed(self.root)
            self.addCleanup(m.close)
            if m.wait_listening():
                return m
        self.fail("manager did not listen on three free ports")

    def test_log_lines_are_json_objects_with_severity(self):
        m = self.start()
        http_json(m.url, "GET", "/status")
        wait_until(lambda: m.log.find("request"), what="request log line")
        for rec in m.log.records():
            self.assertNotIn("_plain", rec)
            self.assertIn(rec["severity"].upper(), ("TRACE", "DEBUG", "INFO", "WARN", "ERROR"))
            self.assertIsInstance(rec["message"], str)
        self.assertEqual(m.log.find("manager listening")["port"], m.port)

    @unittest.skipUnless(ipv6_loopback(), "no IPv6 loopback on this machine")
    def test_listens_on_both_loopback_addresses(self):
        # A node that falls back to "localhost" may resolve ::1 first.
        m = self.start()
        self.assertEqual(m.log.find("manager listening")["hosts"], ["127.0.0.1", "::1"])
        for base in (m.url, "http://[::1]:%d" % m.port):
            self.assertEqual(http_json(base, "GET", "/status")["llm_module"], "stopped", base)

    def test_node_start_sequence_reaches_both_modules_running(self):
        m = self.start()
        st = http_json(m.url, "GET", "/status")
        self.assertEqual((st["llm_module"], st["web_module"]), ("stopped", "stopped"))
        for name in ("Llm", "Web"):
            http_json(m.url, "POST", "/module/start", {"module_type": name, "config": None,
                                                       "allow_empty_backends": False})
        http_json(m.url, "POST", "/permits", {"permits": 16})
        st = http_json(m.url, "GET", "/status")
        self.assertEqual((st["llm_module"], st["web_module"]), ("running", "running"))
        self.assertEqual(st["permits"]["current"], 16)

    def test_sigint_stops_it(self):
        m = self.start()
        m.proc.send_signal(signal.SIGINT)
        self.assertEqual(m.proc.wait(LIMIT), 0)
        m.log.thread.join(LIMIT)
        self.assertIsNotNone(m.log.find("manager stopped"))

    def test_sigint_with_a_hanging_execution_still_stops(self):
        from standin_support import CONTRACT, FakeNode, start_run
        from zelkor_standin import toy
        m = self.start()
        http_json(m.url, "POST", "/_control/faults", {"execution": {"mode": "hang"}})
        node = FakeNode(storage={(0, bytes(CONTRACT), toy.CODE_SLOT): toy.slot_value(b"{}")})
        self.addCleanup(node.close)
        start_run(m.url, node, calldata={})
        wait_until(lambda: node.conn is not None, what="execution to connect")
        m.proc.send_signal(signal.SIGINT)
        self.assertEqual(m.proc.wait(LIMIT), 0)

    def test_sigterm_stops_it(self):
        m = self.start()
        m.proc.send_signal(signal.SIGTERM)
        self.assertEqual(m.proc.wait(LIMIT), 0)

    def test_dies_when_its_parent_dies(self):
        port = free_port()
        parent = subprocess.Popen(
            [PYTHON, "-c",
             "import subprocess, sys, time\n"
             "p = subprocess.Popen([sys.argv[1], 'manager', '--die-with-parent', '--port', sys.argv[2]],"
             " stdout=subprocess.DEVNULL)\n"
             "print(p.pid, flush=True)\n"
             "time.sleep(600)\n",
             os.path.join(self.root, "bin", "zelkor-modules"), str(port)],
            stdout=subprocess.PIPE, text=True)
        self.addCleanup(parent.stdout.close)
        self.addCleanup(parent.wait)
        self.addCleanup(lambda: parent.poll() is None and parent.kill())
        child = int(parent.stdout.readline())
        self.addCleanup(lambda: alive(child) and os.kill(child, signal.SIGKILL))
        wait_until(lambda: answers("http://127.0.0.1:%d" % port) or not alive(child), what="child to listen")
        self.assertTrue(alive(child))
        parent.kill()
        parent.wait()
        wait_until(lambda: not alive(child), what="manager to follow its parent")

    def test_exit_soon_after_start_from_the_settings_file(self):
        shutil.rmtree(self.root)
        self.root = make_root("--standin-config", json.dumps({"exit_after_ms": 200, "exit_code": 1}))
        m = Managed(self.root)
        self.addCleanup(m.close)
        self.assertEqual(m.proc.wait(LIMIT), 1)
        m.log.thread.join(LIMIT)
        self.assertIsNotNone(m.log.find("exiting as configured"))

    def test_ignore_sigint_from_the_settings_file(self):
        shutil.rmtree(self.root)
        self.root = make_root("--standin-config", json.dumps({"ignore_sigint": True, "modules": "running"}))
        m = self.start()
        self.assertEqual(http_json(m.url, "GET", "/status")["llm_module"], "running")
        m.proc.send_signal(signal.SIGINT)
        with self.assertRaises(subprocess.TimeoutExpired):
            m.proc.wait(0.5)
        m.proc.kill()
        self.assertEqual(m.proc.wait(LIMIT), -signal.SIGKILL)


def info_dir(output: str):
    """The node's reading of `zelkor precompile --info`: the first JSON line with a
    non-empty precompile_dir, quotes stripped from both ends."""
    for line in output.splitlines():
        try:
            rec = json.loads(line)
        except ValueError:
            continue
        if not isinstance(rec, dict):
            continue
        d = str(rec.get("precompile_dir", "")).strip('"')
        if d:
            return d
    return None


class ExecutorTest(unittest.TestCase):
    def test_precompile_info_then_precompile(self):
        root = make_root()
        self.addCleanup(shutil.rmtree, root, True)
        exe = os.path.join(root, "executor", "v0.1.0", "bin", "zelkor")
        r = subprocess.run([exe, "precompile", "--info"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0)
        d = info_dir(r.stdout + r.stderr)
        self.assertEqual(d, os.path.join(root, "executor", "v0.1.0", "precompiled"))
        self.assertFalse(os.path.exists(d))
        r = subprocess.run([exe, "precompile"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0)
        self.assertTrue(os.listdir(d))
        self.assertTrue(r.stdout.strip() and r.stderr.strip())

    def test_precompile_failure_marker(self):
        root = make_root("--precompile-fails")
        self.addCleanup(shutil.rmtree, root, True)
        exe = os.path.join(root, "executor", "v0.1.0", "bin", "zelkor")
        for args in (["precompile", "--info"], ["precompile"]):
            self.assertEqual(subprocess.run([exe] + args, capture_output=True).returncode, 1)

    def test_precompiled_root_is_populated(self):
        root = make_root("--precompiled")
        self.addCleanup(shutil.rmtree, root, True)
        self.assertTrue(os.listdir(os.path.join(root, "executor", "v0.1.0", "precompiled")))

    def test_active_version_is_the_bytewise_last(self):
        root = make_root("--version", "v0.9.0", "--version", "v0.10.0")
        self.addCleanup(shutil.rmtree, root, True)
        os.makedirs(os.path.join(root, "executor", "x1.0.0"))
        self.assertEqual(active_executor(root)[0], "v0.9.0")
        m = Managed(root)
        self.addCleanup(m.close)
        m.wait_listening()
        self.assertEqual(m.log.find("manager listening")["version"], "v0.9.0")


class RendererTest(unittest.TestCase):
    """The web renderer the doctor probes, at webdriver_host."""

    def test_renders_the_test_page_only(self):
        import urllib.parse
        proc = subprocess.Popen([PYTHON, os.path.join(STANDIN, "bin", "zelkor-modules"), "renderer", "--port", "0"],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        log = LogReader(proc.stdout)
        self.addCleanup(proc.wait, 5)
        self.addCleanup(proc.send_signal, signal.SIGINT)
        rec = wait_until(lambda: log.find("renderer listening"), what="renderer")
        base = "http://127.0.0.1:%d" % rec["port"]
        page = urllib.parse.quote("https://test.example/static/zelkor/hello.html", safe="")
        self.assertEqual(http_request(base, "GET", "/render?mode=text&url=" + page), (200, b"Hello world!"))
        other = urllib.parse.quote("https://test.example/other.html", safe="")
        self.assertEqual(http_request(base, "GET", "/render?mode=text&url=" + other)[0], 404)


class RootFilesTest(unittest.TestCase):
    """What the doctor command reads under the root folder."""

    def test_files_and_keys(self):
        root = make_root("--llm-env", "KEY_ONE", "--llm-env", "KEY_TWO", "--webdriver-host", "http://127.0.0.1:5555")
        self.addCleanup(shutil.rmtree, root, True)
        self.assertTrue(os.stat(os.path.join(root, "bin", "zelkor-modules")).st_mode & 0o111)
        with open(os.path.join(root, "config", "zelkor-module-llm.yaml")) as f:
            llm = f.read()
        backends = re.findall(r"^  ([\w-]+):\n((?:    .*\n)+)", llm, re.M)
        enabled = {name: ENV_REF.search(body).group(1) for name, body in backends if "enabled: false" not in body}
        self.assertEqual(sorted(enabled.values()), ["KEY_ONE", "KEY_TWO"])
        self.assertEqual(len(backends), 3)
        with open(os.path.join(root, "config", "zelkor-module-web.yaml")) as f:
            self.assertRegex(f.read(), r"(?m)^webdriver_host: http://127\.0\.0\.1:5555$")


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/python3
"""Runs the real ftp-destination binary: usage errors, getAuth composition,
help texts, and operations through the plug-in against pyftpdlib on 127.0.0.1.

FTPD_TOOL names the binary, FTPD_PLUGIN the plug-in; the end-to-end cases are
skipped without a plug-in. Run as root: they create the plug-in's log
directory when it is missing.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

TOOL = os.environ.get("FTPD_TOOL", "")
PLUGIN = os.environ.get("FTPD_PLUGIN", "")
LOG_DIR = "/usr/local/kestrow/var/log/corvexa5/ftp"
PYTHON = "/usr/bin/python3"
PASSWORD = "secret"

# A server whose user may do everything but retrieve files.
NO_RETRIEVE_SERVER = r"""
import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
port, root = int(sys.argv[1]), sys.argv[2]
auth = DummyAuthorizer()
auth.add_user("test", "secret", root, perm="elawdfm")
FTPHandler.authorizer = auth
FTPServer(("127.0.0.1", port), FTPHandler).serve_forever()
"""


def run(args, env=None, stdin=None, timeout=120):
    clean = {k: v for k, v in os.environ.items()
             if k not in ("FTP_DESTINATION_PASSWORD", "FTP_DESTINATION_PLUGIN")}
    clean.update(env or {})
    return subprocess.run([TOOL] + args, env=clean, input=stdin, capture_output=True,
                          text=True, timeout=timeout)


def parse_getauth(text):
    """Entries of a getAuth string; fails on any structural fault."""
    entries, pos = [], 0
    while pos < len(text):
        tag, length = text[pos:pos + 2], text[pos + 2:pos + 7]
        assert length.isdigit() and len(length) == 5, (text, pos)
        n = int(length)
        assert 1 <= n <= 4096 and pos + 7 + n <= len(text), (text, pos)
        entries.append((tag, text[pos + 7:pos + 7 + n]))
        pos += 7 + n
    return entries


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class FtpServer:
    """A pyftpdlib child on a free loopback port, serving a temporary root."""

    def __init__(self, script=None):
        self.root = tempfile.mkdtemp(prefix="ftpd-tool-srv-")
        for _ in range(5):
            self.port = free_port()
            if script:
                cmd = [PYTHON, "-c", script, str(self.port), self.root]
            else:
                cmd = [PYTHON, "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", str(self.port),
                       "-w", "-d", self.root, "-u", "test", "-P", PASSWORD]
            self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if self._wait_ready():
                return
            self.stop()
        raise RuntimeError("pyftpdlib did not start")

    def _wait_ready(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return False  # lost the port to someone else
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                    return s.recv(3) == b"220" and self.proc.poll() is None
            except OSError:
                time.sleep(0.05)
        return False

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def close(self):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def flags(self, *extra):
        return ["--host", "127.0.0.1", "--port", str(self.port), "--user", "test",
                "--retries", "0", *extra]


class UsageTest(unittest.TestCase):
    ENV = {"FTP_DESTINATION_PASSWORD": PASSWORD}
    BASE = ["--host", "h", "--user", "u"]

    def test_usage_errors_exit_2(self):
        cases = [
            ([], "no command given"),
            (["frobnicate"], "unknown command"),
            (["upload", "onlyone"] + self.BASE, "upload takes 2"),
            (["download", "a", "b", "c"] + self.BASE, "download takes 2"),
            (["getauth", "--port", "0"] + self.BASE, "--port must be"),
            (["getauth", "--port", "65536"] + self.BASE, "--port must be"),
            (["getauth", "--timeout", "3601"] + self.BASE, "--timeout must be"),
            (["getauth", "--retries", "11"] + self.BASE, "--retries must be"),
            (["getauth", "--retries", "x"] + self.BASE, "--retries must be"),
            (["getauth", "--bogus"] + self.BASE, "unknown option --bogus"),
            (["getauth", "--user", "u"], "--host is required"),
            (["list", "--verify"] + self.BASE, "--verify applies to delete only"),
            (["list", "--auth-file", "/nonexistent", "--host", "h"], "cannot be given with it"),
            (["getauth", "--password-stdin", "--password-env", "X"] + self.BASE, "only one of"),
            (["getauth", "--host", "h" * 32, "--user", "u"], "at most 31"),
            (["getauth", "--dir", "/" + "d" * 500] + self.BASE, "at most 512"),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                p = run(args, env=self.ENV)
                self.assertEqual(p.returncode, 2, p.stderr)
                self.assertIn(expected, p.stdout + p.stderr)

    def test_password_never_taken_from_command_line_nor_echoed(self):
        for args in (["--password", "hunter22"], ["--password=hunter22"], ["-p", "hunter22"]):
            with self.subTest(args=args):
                p = run(["getauth"] + self.BASE + args)
                self.assertEqual(p.returncode, 2)
                self.assertIn("--password-file", p.stderr)
                self.assertNotIn("hunter22", p.stdout + p.stderr)

    def test_unusable_passwords_are_refused_without_showing_them(self):
        with tempfile.TemporaryDirectory() as d:
            tab = os.path.join(d, "tab")
            with open(tab, "w") as f:
                f.write("hunter\t22\n")
            long_pw = os.path.join(d, "long")
            with open(long_pw, "w") as f:
                f.write("hunter22" * 20)
            cases = [
                (["--password-file", tab], "not printable ASCII"),
                (["--password-file", long_pw], "at most 127"),
                (["--password-file", os.path.join(d, "missing")], "password file"),
                (["--password-env", "NOPE_NOT_SET"], "NOPE_NOT_SET is not set"),
                ([], "no password given"),
            ]
            for args, expected in cases:
                with self.subTest(args=args):
                    p = run(["getauth"] + self.BASE + args)
                    self.assertEqual(p.returncode, 2)
                    self.assertIn(expected, p.stderr)
                    self.assertNotIn("hunter", p.stdout + p.stderr)

    def test_usage_error_in_json_mode_is_still_one_object(self):
        p = run(["upload", "x", "--json"] + self.BASE, env=self.ENV)
        self.assertEqual(p.returncode, 2)
        doc = json.loads(p.stdout)
        self.assertEqual((doc["operation"], doc["ok"], doc["stage"]), ("upload", False, "usage"))

    def test_help_texts(self):
        p = run(["--help"])
        self.assertEqual(p.returncode, 0)
        for word in ("upload", "download", "delete", "list", "check", "getauth",
                     "--password-file", "--auth-file", "Exit status"):
            self.assertIn(word, p.stdout)
        synopses = {"upload": "upload LOCAL REMOTE", "download": "download REMOTE LOCAL",
                    "delete": "delete [--verify] REMOTE", "list": "list [DIR]",
                    "check": "check [REMOTE_DIR]", "getauth": "getauth"}
        for command, synopsis in synopses.items():
            with self.subTest(command=command):
                for args in ([command, "--help"], ["help", command]):
                    p = run(args)
                    self.assertEqual(p.returncode, 0)
                    self.assertTrue(p.stdout.startswith("usage: ftp-destination [OPTIONS] " + synopsis + "\n"),
                                    p.stdout[:120])


class GetAuthTest(unittest.TestCase):
    def test_exact_string_for_known_flags(self):
        p = run(["getauth", "--host", "127.0.0.1", "--port", "2121", "--user", "test",
                 "--dir", "/backups", "--timeout", "15", "--tls", "--passive", "--retries", "3",
                 "--password-env", "MY_PW"], env={"MY_PW": "secret"})
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout, "UN00004testPW00006secretSE00009127.0.0.1BD00008/backups"
                                   "PO000042121CT0000215SS000011PF000011NA000013\n")
        self.assertIn("password", p.stderr)

    def test_defaults_lengths_and_password_sources(self):
        pw = "p@ss word:with-odd~chars" * 4  # 96 printable characters
        with tempfile.NamedTemporaryFile("w", suffix=".pw") as f:
            f.write(pw + "\r\n")
            f.flush()
            sources = [
                (["--password-file", f.name], {}, None),
                (["--password-stdin"], {}, pw + "\n"),
                (["--password-env", "OTHER"], {"OTHER": pw}, None),
                ([], {"FTP_DESTINATION_PASSWORD": pw}, None),
            ]
            for args, env, stdin in sources:
                with self.subTest(args=args):
                    p = run(["getauth", "--host", "ftp.example.test", "--user", "backup"] + args,
                            env=env, stdin=stdin)
                    self.assertEqual(p.returncode, 0, p.stderr)
                    self.assertEqual(parse_getauth(p.stdout.rstrip("\n")), [
                        ("UN", "backup"), ("PW", pw), ("SE", "ftp.example.test"), ("BD", "/"),
                        ("PO", "21"), ("CT", "30"), ("SS", "0"), ("PF", "1"), ("NA", "2")])

    def test_tls_with_active_mode_warns(self):
        p = run(["getauth", "--host", "h", "--user", "u", "--tls", "--active", "--json"],
                env={"FTP_DESTINATION_PASSWORD": PASSWORD})
        self.assertEqual(p.returncode, 0)
        doc = json.loads(p.stdout)
        self.assertTrue(doc["getauth"].endswith("SS000011PF000010NA000012"))
        self.assertTrue(any("10666" in w for w in doc["warnings"]))
        self.assertIn("10666", p.stderr)


@unittest.skipUnless(PLUGIN and os.path.isfile(PLUGIN), "plug-in not built")
class EndToEndTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(LOG_DIR, exist_ok=True)
        cls.server = FtpServer()
        cls.work = tempfile.mkdtemp(prefix="ftpd-tool-local-")

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        shutil.rmtree(cls.work, ignore_errors=True)

    def tool(self, args, password=PASSWORD, server=None, timeout=120):
        server = server or self.server
        return run(args + server.flags() + ["--plugin", PLUGIN],
                   env={"FTP_DESTINATION_PASSWORD": password}, timeout=timeout)

    def test_upload_list_download_delete(self):
        data = os.urandom(300_000) + b"\r\n\n\x00\x1a"  # binary mode must keep it all
        src = os.path.join(self.work, "src.bin")
        dst = os.path.join(self.work, "dst.bin")
        with open(src, "wb") as f:
            f.write(data)

        p = self.tool(["upload", src, "rt/daily/set 1/a.bin"])
        self.assertEqual((p.returncode, p.stdout), (0, "upload: OK\n"), p.stderr)
        remote_file = os.path.join(self.server.root, "rt", "daily", "set 1", "a.bin")
        with open(remote_file, "rb") as f:
            self.assertEqual(f.read(), data)

        p = self.tool(["list", "rt/daily/set 1"])  # no trailing slash: still that directory
        self.assertEqual((p.returncode, p.stdout), (0, "a.bin\n"), p.stderr)
        odd = 'we"ird\\ n\u00e4me.txt'  # quote, backslash, non-ASCII: JSON must escape or keep them
        open(os.path.join(self.server.root, "rt", odd), "w").close()
        p = self.tool(["list", "rt", "--json"])
        doc = json.loads(p.stdout)
        self.assertEqual((doc["operation"], doc["ok"], doc["code"]), ("list", True, 0))
        self.assertEqual(sorted(doc["names"]), sorted(["daily", odd]))

        p = self.tool(["download", "rt/daily/set 1/a.bin", dst])
        self.assertEqual((p.returncode, p.stdout), (0, "download: OK\n"), p.stderr)
        with open(dst, "rb") as f:
            self.assertEqual(f.read(), data)

        p = self.tool(["delete", "--verify", "rt/daily/set 1/a.bin"])
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("no longer listed", p.stdout)
        self.assertFalse(os.path.exists(remote_file))

    def test_failures_exit_1_with_readable_messages(self):
        missing_local = os.path.join(self.work, "no-such-file")
        cases = [
            (["download", "nope.bin", os.path.join(self.work, "x")], PASSWORD,
             "download: FAILED - code 78 (libcurl: remote file not found)"),
            (["upload", missing_local, "x.bin"], PASSWORD, "No such file or directory"),
            (["list"], "wrong-password", "code 67 (libcurl: login refused"),
        ]
        for args, password, expected in cases:
            with self.subTest(args=args):
                p = self.tool(args, password=password)
                self.assertEqual(p.returncode, 1)
                self.assertIn(expected, p.stderr)
                self.assertNotIn("wrong-password", p.stdout + p.stderr)

        # Nothing listening: a port that was free a moment ago.
        p = run(["list", "--json", "--host", "127.0.0.1", "--port", str(free_port()), "--user", "test",
                 "--retries", "0", "--plugin", PLUGIN], env={"FTP_DESTINATION_PASSWORD": PASSWORD})
        self.assertEqual(p.returncode, 1)
        doc = json.loads(p.stdout)
        self.assertEqual((doc["ok"], doc["code"]), (False, 7))
        self.assertIn("could not connect", doc["meaning"])

    def test_verbose_shows_the_plugin_log_lines_of_the_operation(self):
        p = self.tool(["list", "--verbose"], password="wrong-password")
        self.assertEqual(p.returncode, 1)
        log = [line for line in p.stderr.splitlines() if line.startswith("  log: ")]
        self.assertEqual(len(log), 1, p.stderr)
        self.assertRegex(log[0], r"^  log: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d - Error: Try 1 / 1 LIST .* 67 ")
        self.assertNotIn("wrong-password", p.stderr)

    def test_refused_settings_show_the_plugin_reason(self):
        with tempfile.NamedTemporaryFile("w", suffix=".auth") as f:
            f.write("UN00004testPW00006secretSE00009127.0.0.1BD00001/PO00005%05dCT0000230SS000010PF000011\n"
                    % self.server.port)  # no NA entry
            f.flush()
            p = run(["list", "--auth-file", f.name, "--plugin", PLUGIN, "--json"])
        self.assertEqual(p.returncode, 1)
        doc = json.loads(p.stdout)
        self.assertEqual((doc["ok"], doc["stage"]), (False, "init"))
        self.assertIn("missing tag from the getAuth string: NA", doc["message"])

    def test_check_round_trip(self):
        os.makedirs(os.path.join(self.server.root, "probe-dir"), exist_ok=True)
        p = self.tool(["check", "probe-dir", "--json"])
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        doc = json.loads(p.stdout)
        self.assertEqual([(s["step"], s["ok"]) for s in doc["steps"]],
                         [("upload", True), ("list", True), ("download", True), ("compare", True),
                          ("delete", True), ("confirm", True)])
        self.assertEqual(os.listdir(os.path.join(self.server.root, "probe-dir")), [])

    def test_check_names_the_failed_step_and_removes_the_probe(self):
        server = FtpServer(NO_RETRIEVE_SERVER)
        try:
            p = self.tool(["check"], server=server)
            self.assertEqual(p.returncode, 1)
            self.assertIn("check: download: FAILED - code ", p.stderr)
            self.assertIn("check: FAILED at step 'download'", p.stderr)
            self.assertIn("removed", p.stderr)
            self.assertEqual(os.listdir(server.root), [])
        finally:
            server.close()

    def test_missing_log_directory_is_named(self):
        # A private mount namespace hides the directory from this run only.
        parent = os.path.dirname(LOG_DIR)
        script = 'mount -t tmpfs none "$1" && shift && exec "$@"'
        p = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", parent, TOOL, "list", "--plugin", PLUGIN]
                           + self.server.flags(), env={"FTP_DESTINATION_PASSWORD": PASSWORD},
                           capture_output=True, text=True, timeout=60)
        if "unshare:" in p.stderr or "mount:" in p.stderr:
            self.skipTest("no private mount namespace here: " + p.stderr.strip())
        self.assertEqual(p.returncode, 1)
        self.assertIn("log directory " + LOG_DIR + " does not exist", p.stderr)
        self.assertIn("mkdir -p " + LOG_DIR, p.stderr)


if __name__ == "__main__":
    if not TOOL or not os.access(TOOL, os.X_OK):
        sys.exit("FTPD_TOOL must name the ftp-destination binary")
    unittest.main(verbosity=2)

#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Runs the real ftp-destination binary: usage errors, getAuth composition,
help texts, and operations through the plug-in against pyftpdlib on 127.0.0.1,
some of them on a pseudo-terminal for the live progress line.

FTPD_TOOL names the binary, FTPD_PLUGIN the plug-in; the end-to-end cases are
skipped without a plug-in. Run as root: they create the plug-in's log
directory when it is missing.
"""
import json
import os
import pty
import re
import select
import shutil
import signal
import stat
import socket
import subprocess
import sys
import tempfile
import termios
import time
import unittest

TOOL = os.environ.get("FTPD_TOOL", "")
PLUGIN = os.environ.get("FTPD_PLUGIN", "")
LOG_DIR = "/usr/local/kestrow/var/log/corvexa5/ftp"
PYTHON = "/usr/bin/python3"
PASSWORD = "secret"
SCRIPTED_SERVER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "servers", "scripted_ftpd.py")

# Faults for the scripted server (tests/servers/scripted_ftpd.py) that make
# it answer as a server with a restricted user would: refusing to store, or
# to retrieve, in pyftpdlib's words.
READ_ONLY = {"replies": [{"cmd": c, "code": 550, "text": "Not enough privileges."}
                         for c in ("STOR", "APPE", "MKD", "DELE")]}
NO_RETRIEVE = {"replies": [{"cmd": "RETR", "code": 550, "text": "Not enough privileges."}]}

# Receiving at most 4 MiB and sending at most 2 MiB a second, so that a
# transfer of a few megabytes lasts long enough for the live line to be drawn.
SLOW_UPLOADS = {"throttle": {"bytes_per_sec": 4 * 1024 * 1024, "cmds": ["STOR"]}}
SLOW_DOWNLOADS = {"throttle": {"bytes_per_sec": 2 * 1024 * 1024, "cmds": ["RETR"]}}

# Answering neither SIZE nor an NLST of "locked" (as aioftp and a locked
# directory would).
UNCHECKING = {"replies": [{"cmd": "SIZE", "code": 502, "text": "'size' not implemented"},
                          {"cmd": "NLST", "code": 550, "text": "Locked.", "arg": "locked"}]}

def clean_env(env=None):
    clean = {k: v for k, v in os.environ.items()
             if k not in ("FTP_DESTINATION_PASSWORD", "FTP_DESTINATION_PLUGIN")}
    clean.update(env or {})
    return clean


def run(args, env=None, stdin=None, timeout=120, text=True):
    return subprocess.run([TOOL] + args, env=clean_env(env), input=stdin, capture_output=True,
                          text=text, timeout=timeout)


def run_on_terminal(args, env=None, timeout=120):
    """Runs the tool with standard error (and output) on a pseudo-terminal;
    returns the exit status and everything written there."""
    master, slave = pty.openpty()
    try:
        proc = subprocess.Popen([TOOL] + args, env=clean_env(env), stdin=subprocess.DEVNULL,
                                stdout=slave, stderr=slave)
    finally:
        os.close(slave)
    out = b""
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 0.5)
            if ready:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # the other side closed
                    break
                if not chunk:
                    break
                out += chunk
            elif proc.poll() is not None:
                break
        return proc.wait(timeout=10), out.decode("utf-8", "replace")
    finally:
        os.close(master)
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def live_frames(terminal_text):
    """The states of the live line: the texts between carriage returns."""
    return [f.replace("\x1b[K", "") for f in terminal_text.replace("\r\n", "\n").split("\r")]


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
    """A pyftpdlib child on a free loopback port, serving a temporary root:
    stock pyftpdlib, or the scripted server when faults or a certificate
    (explicit TLS required) are given; set_faults() re-scripts it."""

    def __init__(self, faults=None, cert=None, password=PASSWORD):
        self.root = tempfile.mkdtemp(prefix="ftpd-tool-srv-")
        self.control = None
        if faults is not None or cert:
            self.control = tempfile.mkdtemp(prefix="ftpd-tool-ctl-")
            self.set_faults(faults or {})
            cmd = [PYTHON, SCRIPTED_SERVER, "--root", self.root, "--control-dir", self.control,
                   "--password", password] + (["--cert", cert, "--tls-required"] if cert else [])
            self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            line = self.proc.stdout.readline()
            self.proc.stdout.close()
            if not line.startswith("READY "):
                self.close()
                raise RuntimeError("the scripted server did not start")
            self.port = int(line.split()[1])
            return
        for _ in range(5):
            self.port = free_port()
            cmd = [PYTHON, "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", str(self.port),
                   "-w", "-d", self.root, "-u", "test", "-P", password]
            self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if self._wait_ready():
                return
            self.stop()
        raise RuntimeError("pyftpdlib did not start")

    def set_faults(self, faults):
        path = os.path.join(self.control, "faults.json")
        with open(path + ".new", "w") as f:
            json.dump(faults, f)
        os.replace(path + ".new", path)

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
        if self.control:
            shutil.rmtree(self.control, ignore_errors=True)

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
            (["list", "--output", "f"] + self.BASE, "--output applies to getauth only"),
            (["upload", "-", "r", "--password-stdin"] + self.BASE[:2] + ["--user", "u"],
             "cannot share standard input"),
            (["list", "--json=yes"] + self.BASE, "--json takes no value"),
            (["list", "--port"], "--port needs a value"),
            (["download", "a/../b", "x"] + self.BASE, "download: the remote path 'a/../b' has a '..' segment"),
            (["upload", "/etc/hostname", "../x"] + self.BASE, "the remote path '../x' has a '..' segment"),
            (["list", "d/.."] + self.BASE, "the remote path 'd/..' has a '..' segment"),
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
            os.chmod(tab, 0o600)
            os.chmod(long_pw, 0o600)
            readable = {}
            for mode in (0o640, 0o604, 0o620):
                readable[mode] = os.path.join(d, "pw-%o" % mode)
                with open(readable[mode], "w") as f:
                    f.write("hunter22\n")
                os.chmod(readable[mode], mode)
            auth = os.path.join(d, "auth")
            with open(auth, "w") as f:
                f.write("UN00001uPW00008hunter22SE00001hBD00001/PO000021CT000012SS000010PF000011NA000010\n")
            os.chmod(auth, 0o644)
            cases = [
                (["--password-file", tab], "not printable ASCII"),
                (["--password-file", long_pw], "at most 127"),
                *[(["--password-file", f], "%04o, which lets others read or change it" % m)
                  for m, f in readable.items()],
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
            p = run(["getauth", "--auth-file", auth])
            self.assertEqual(p.returncode, 2)
            self.assertIn("chmod 600 " + auth, p.stderr)
            self.assertNotIn("hunter", p.stdout + p.stderr)
            # A pipe, as `--password-file <(command)` gives, is read as it is.
            r, w = os.pipe()
            os.write(w, b"hunter22\n")
            os.close(w)
            p = subprocess.run([TOOL, "getauth"] + self.BASE + ["--password-file", "/dev/fd/%d" % r],
                               env=clean_env(), pass_fds=(r,), capture_output=True, text=True, timeout=30)
            os.close(r)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertIn("PW00008hunter22", p.stdout)

    def test_every_json_run_prints_one_object(self):
        cases = [
            (["upload", "x", "--json"] + self.BASE, 2, "upload"),
            (["list", "--bogus", "--json"] + self.BASE, 2, "list"),       # --json after the fault
            (["list", "--port", "x", "--json"] + self.BASE, 2, "list"),
            (["list", "--password", "hunter22", "--json"] + self.BASE, 2, "list"),
            (["--json", "frobnicate"], 2, None),
            (["list", "--help", "--json"], 0, "list"),
        ]
        for args, status, operation in cases:
            with self.subTest(args=args):
                p = run(args, env=self.ENV)
                self.assertEqual(p.returncode, status)
                doc = json.loads(p.stdout)  # exactly one object: anything else fails to parse
                self.assertEqual((doc["operation"], doc["exit_status"]), (operation, status))
                self.assertNotIn("hunter22", p.stdout + p.stderr)
                if status:
                    self.assertEqual((doc["ok"], doc["stage"], doc["failure"]), (False, "usage", "usage"))

    def test_refusals_before_anything_is_sent_exit_2(self):
        # Each names what is wrong; none loads the plug-in or connects.
        cases = [
            (["download", "daily\\..\\x", "x"], {}, "the remote path 'daily\\..\\x' has a '..' segment"),
            (["upload", "/etc/hostname", "daily/"], {}, "the remote path 'daily/' names a directory, not a file"),
            (["delete", "daily/."], {}, "its file name is '.'"),
            (["list"], {"FTPD_PROXY": "socks5://h:1080"}, "FTPD_PROXY: the proxy must be a SOCKS5 proxy"),
            (["list", "--proxy", "socks5h://h"], {}, "--proxy: the proxy socks5h://h names no port"),
            (["list", "--proxy", "socks5h://u:hunter22@h"], {}, "names no port"),
            (["list", "--proxy", "socks5h://h:99999"], {}, "port '99999' is not a whole number from 1 to 65535"),
            (["list", "--proxy", "http://h:3128/x"], {}, "http://h:3128 is followed by a path ('/x')"),
            (["list", "--active"], {"FTPD_PROXY": "socks5h://h:1080"},
             "active mode (--active) cannot go through the proxy that FTPD_PROXY names"),
            (["list", "--active", "--proxy", "http://h:3128"], {}, "use passive mode (--passive)"),
        ]
        for args, env, expected in cases:
            with self.subTest(args=args, env=env):
                for json_flag in ([], ["--json"]):
                    p = run(args + self.BASE + json_flag + ["--plugin", "/nonexistent/plugin.so"],
                            env=dict(self.ENV, **env))
                    self.assertEqual(p.returncode, 2, p.stdout + p.stderr)
                    self.assertIn(expected, p.stdout + p.stderr)
                    self.assertNotIn("hunter22", p.stdout + p.stderr)
                    if json_flag:
                        self.assertEqual(json.loads(p.stdout)["failure"], "usage")

    def test_help_man_page_and_completion_name_the_proxy_and_the_environment(self):
        here = os.path.dirname(os.path.abspath(__file__))
        with open(os.path.join(here, "..", "..", "tools", "ftp-destination", "ftp-destination.1")) as f:
            man = f.read()
        with open(os.path.join(here, "..", "..", "tools", "ftp-destination", "ftp-destination.bash-completion")) as f:
            completion = f.read()
        environment = man[man.index(".SH ENVIRONMENT"):]
        environment = environment[:environment.index("\n.SH ", 1)]
        for text in (run(["--help"]).stdout, run(["upload", "--help"]).stdout, environment):
            for word in ("--proxy" if text is not environment else "socks5h://", "FTPD_PROXY", "FTPD_RESUME",
                         "FTP_DESTINATION_PASSWORD", "TMPDIR"):
                with self.subTest(word=word, text=text[:40]):
                    self.assertIn(word.replace("-", "\\-") if text is environment else word, text)
        self.assertIn("--proxy", man.replace("\\-", "-"))
        self.assertRegex(completion, r"--proxy\b")
        self.assertRegex(completion, r"--plugin \| --password-file \| --auth-file \| --output \| --password-env \|"
                                     r" --proxy \|")  # its value is skipped when the command is sought


    def test_help_texts(self):
        p = run(["--help"])
        self.assertEqual(p.returncode, 0)
        for word in ("upload", "download", "delete", "list", "check", "getauth",
                     "--password-file", "--auth-file", "Exit status"):
            self.assertIn(word, p.stdout)
        p = run(["delete", "--help"])
        self.assertNotIn("whatever", p.stdout)  # a refused delete is reported as such
        self.assertIn("--no-progress", p.stdout)
        synopses = {"upload": "upload LOCAL REMOTE", "download": "download REMOTE LOCAL",
                    "delete": "delete [--verify] REMOTE", "list": "list [DIR]",
                    "check": "check [REMOTE_DIR]", "getauth": "getauth [--output FILE]"}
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

    def test_host_with_port_and_urls(self):
        env = {"FTP_DESTINATION_PASSWORD": PASSWORD}
        accepted = [
            (["--host", "ftp.example.test:2121"], "ftp.example.test", "2121"),
            (["--host", "[::1]:2121"], "::1", "2121"),
            (["--host", "[::1]"], "::1", "21"),
            (["--host", "::1"], "::1", "21"),
            (["--host", "fe80::1:2121"], "fe80::1:2121", "21"),  # no brackets: all address
            (["--port", "2121", "--host", "h:2121"], "h", "2121"),
        ]
        for args, host, port in accepted:
            with self.subTest(args=args):
                p = run(["getauth", "--user", "u"] + args, env=env)
                self.assertEqual(p.returncode, 0, p.stderr)
                entries = dict(parse_getauth(p.stdout.rstrip("\n")))
                self.assertEqual((entries["SE"], entries["PO"]), (host, port))
        refused = [
            ("ftp://ftp.example.test:2121/backups",
             "use --host and --port (here: --host ftp.example.test --port 2121 --dir /backups)"),
            ("ftp://ftp.example.test/", "not a URL"),
            ("h:0", "whole number from 1 to 65535"),
            ("h:x", "whole number from 1 to 65535"),
            ("[::1", "closing ']'"),
            (":2121", "names no host"),
            ("u:hunter22@h", "takes no user name"),
            ("ftp://u:hunter22@h:2121/", "(here: --host h --port 2121)"),
            ("h/backups", "not a host name"),
        ]
        for host, expected in refused:
            with self.subTest(host=host):
                p = run(["getauth", "--user", "u", "--host", host], env=env)
                self.assertEqual(p.returncode, 2)
                self.assertIn(expected, p.stderr)
                self.assertNotIn("hunter22", p.stderr)
        p = run(["getauth", "--user", "u", "--host", "h:2121", "--port", "21"], env=env)
        self.assertEqual(p.returncode, 2)
        self.assertIn("two ports given", p.stderr)

    def test_output_file_is_private_and_wider_files_are_kept(self):
        args = ["getauth", "--host", "h", "--user", "u"]
        env = {"FTP_DESTINATION_PASSWORD": PASSWORD}
        old_umask = os.umask(0o022)  # what makes a redirection world-readable
        try:
            with tempfile.TemporaryDirectory() as d:
                target = os.path.join(d, "ftp.auth")
                p = run(args + ["--output", target], env=env)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertNotIn(PASSWORD, p.stdout)
                self.assertIn("0600", p.stderr)
                self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o600)
                with open(target) as f:
                    self.assertEqual(dict(parse_getauth(f.read().rstrip("\n")))["PW"], PASSWORD)
                # A private file may be rewritten.
                p = run(["getauth", "--host", "other", "--user", "u", "--output", target], env=env)
                self.assertEqual(p.returncode, 0, p.stderr)
                with open(target) as f:
                    self.assertIn("SE00005other", f.read())

                for mode in (0o644, 0o640, 0o602):
                    with self.subTest(mode=oct(mode)):
                        wide = os.path.join(d, "wide-%o" % mode)
                        with open(wide, "w") as f:
                            f.write("keep me\n")
                        os.chmod(wide, mode)
                        p = run(args + ["--output", wide], env=env)
                        self.assertEqual(p.returncode, 8)
                        self.assertIn("not overwritten", p.stderr)
                        with open(wide) as f:
                            self.assertEqual(f.read(), "keep me\n")
                link = os.path.join(d, "link")
                os.symlink(target, link)
                p = run(args + ["--output", link], env=env)
                self.assertEqual(p.returncode, 8)
                self.assertIn("symbolic link", p.stderr)
                # Opening a FIFO would wait for a reader for ever.
                fifo = os.path.join(d, "fifo")
                os.mkfifo(fifo, 0o600)
                for path in (fifo, "/dev/null"):
                    with self.subTest(path=path):
                        p = run(args + ["--output", path], env=env, timeout=20)
                        self.assertEqual(p.returncode, 8)
                        self.assertIn(path + " is not a regular file", p.stderr)
                # Without --output the warning names it.
                p = run(args, env=env)
                self.assertIn("--output FILE", p.stderr)
        finally:
            os.umask(old_umask)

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
        self.assertEqual((p.returncode, p.stdout), (0, "upload: OK, size checked\n"), p.stderr)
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
        self.assertEqual((p.returncode, p.stdout), (0, "download: OK, size checked\n"), p.stderr)
        with open(dst, "rb") as f:
            self.assertEqual(f.read(), data)

        p = self.tool(["delete", "--verify", "rt/daily/set 1/a.bin"])
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("no longer listed", p.stdout)
        self.assertFalse(os.path.exists(remote_file))

    def test_failures_exit_with_the_status_of_their_kind(self):
        missing_local = os.path.join(self.work, "no-such-file")
        read_only = FtpServer(READ_ONLY)
        closed = ["--host", "127.0.0.1", "--port", str(free_port()), "--user", "test", "--retries", "0"]
        try:
            cases = [
                (["download", "nope.bin", os.path.join(self.work, "x")], PASSWORD, None, 5,
                 "download: FAILED - code 78 (libcurl: remote file not found)"),
                (["list", "no/such/dir"], PASSWORD, None, 5, "FAILED - code 9"),
                (["upload", missing_local, "x.bin"], PASSWORD, None, 8, "No such file or directory"),
                (["upload", "/dev/null", "x.bin"], PASSWORD, None, 8, "is not a regular file"),
                (["download", "x.bin", "/nonexistent-dir/x"], PASSWORD, None, 8, "local directory"),
                (["download", "daily/", os.path.join(self.work, "x")], PASSWORD, None, 2,
                 "names a directory, not a file"),
                (["list"], "wrong-password", None, 3, "code 67 (libcurl: login refused"),
                (["upload", "/etc/hostname", "x.bin"], PASSWORD, read_only, 6, "FAILED - code 25"),
                (["list"] + closed, PASSWORD, False, 7, "could not connect"),
            ]
            for args, password, server, status, expected in cases:
                with self.subTest(args=args):
                    if server is False:  # nothing listening: a port that was free a moment ago
                        call = lambda extra: run(args + extra + ["--plugin", PLUGIN],
                                                 env={"FTP_DESTINATION_PASSWORD": password})
                    else:
                        call = lambda extra: self.tool(args + extra, password=password, server=server)
                    p = call([])
                    self.assertEqual(p.returncode, status, p.stderr)
                    self.assertIn(expected, p.stderr)
                    self.assertNotIn("wrong-password", p.stdout + p.stderr)
                    p = call(["--json"])
                    self.assertEqual(p.returncode, status)
                    doc = json.loads(p.stdout)
                    self.assertEqual((doc["ok"], doc["exit_status"]), (False, status))
        finally:
            read_only.close()

    def test_local_failures_that_only_the_plugin_sees_exit_8(self):
        # A source that opens but cannot be read; a restore in place (the
        # target has a second link) onto a disk that takes the temporary copy
        # but not the reservation for the target.
        with open(os.path.join(self.server.root, "big.bin"), "wb") as f:
            f.write(os.urandom(1200 * 1024))
        script = ('mount -t tmpfs -o size=2m none "$1" && echo old > "$1/t" && ln "$1/t" "$1/t2" && shift && '
                  'exec "$@"')
        small = tempfile.mkdtemp(prefix="ftpd-tool-small-")
        try:
            full = ["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", small, TOOL,
                    "download", "big.bin", os.path.join(small, "t")] + self.server.flags() + ["--plugin", PLUGIN]
            cases = [
                ([TOOL, "upload", "/proc/self/mem", "mem.bin"] + self.server.flags() + ["--plugin", PLUGIN],
                 "reading the local file '/proc/self/mem' failed"),
                (full, "No space left on device"),
            ]
            for args, expected in cases:
                with self.subTest(args=args[:4]):
                    for json_flag in ([], ["--json"]):
                        p = subprocess.run(args + json_flag, env=clean_env({"FTP_DESTINATION_PASSWORD": PASSWORD}),
                                           capture_output=True, text=True, timeout=60)
                        self.assertEqual(p.returncode, 8, p.stdout + p.stderr)
                        if json_flag:
                            doc = json.loads(p.stdout)
                            self.assertEqual((doc["exit_status"], doc["failure"]), (8, "local"))
                            self.assertIn(expected, doc["hint"])
                        else:
                            self.assertIn(expected, p.stderr)
        finally:
            shutil.rmtree(small, ignore_errors=True)

    @unittest.skipUnless(shutil.which("strace"), "needs strace")
    def test_a_restore_killed_once_its_copy_has_a_name_leaves_it_named_in_the_log(self):
        # A target with a second link is restored by a copy in place: the new
        # content gets a name beside it first. The host is killed right after
        # that (at the next fsync, the directory's): the log names the copy.
        with open(os.path.join(self.server.root, "kp.bin"), "wb") as f:
            f.write(os.urandom(256 * 1024))
        d = tempfile.mkdtemp(prefix="ftpd-tool-kill-")
        try:
            target = os.path.join(d, "t")
            def reset():
                for name in os.listdir(d):
                    os.unlink(os.path.join(d, name))
                with open(target, "w") as f:
                    f.write("old")
                os.link(target, os.path.join(d, "t2"))
            args = [TOOL, "download", "kp.bin", target] + self.server.flags() + ["--plugin", PLUGIN]
            # LeakSanitizer cannot stop the threads of a traced process.
            asan = os.environ.get("ASAN_OPTIONS", "")
            env = clean_env({"FTP_DESTINATION_PASSWORD": PASSWORD,
                             "ASAN_OPTIONS": (asan + ":" if asan else "") + "detect_leaks=0"})
            reset()
            trace = os.path.join(d, "..", os.path.basename(d) + ".trace")
            p = subprocess.run(["strace", "-f", "-qq", "-e", "trace=linkat,fsync", "-o", trace] + args, env=env,
                               capture_output=True, text=True, timeout=60)
            self.assertEqual(p.returncode, 0, p.stderr)
            with open(trace) as f:
                calls = [line for line in f if "linkat(" in line or "fsync(" in line]
            os.unlink(trace)
            named = next(i for i, c in enumerate(calls) if "linkat(" in c and ".part" in c)
            n = sum(1 for c in calls[:named] if "fsync(" in c) + 1
            reset()
            with open(os.path.join(LOG_DIR, "ftp.log"), "rb") as f:
                f.seek(0, 2)
                offset = f.tell()
            p = subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync",
                                "-e", "inject=fsync:signal=KILL:when=%d" % n] + args, env=env,
                               capture_output=True, text=True, timeout=60)
            self.assertNotEqual(p.returncode, 0)
            with open(os.path.join(LOG_DIR, "ftp.log"), "rb") as f:
                f.seek(offset)
                log = f.read().decode()
            kept = [n for n in os.listdir(d) if n.startswith(".ftp-download-")]
            self.assertEqual(len(kept), 1, os.listdir(d))
            self.assertIn("is kept whole in %s/%s " % (d, kept[0]), log)
        finally:
            shutil.rmtree(d, ignore_errors=True)

    def test_a_json_run_ended_by_a_signal_prints_its_object(self):
        with tempfile.TemporaryDirectory() as tmpdir:
            for sig in (signal.SIGINT, signal.SIGTERM):
                with self.subTest(signal=sig.name):
                    # Waits for standard input, after the login.
                    proc = subprocess.Popen([TOOL, "upload", "-", "never.bin", "--json"] + self.server.flags()
                                            + ["--plugin", PLUGIN],
                                            env=clean_env({"FTP_DESTINATION_PASSWORD": PASSWORD, "TMPDIR": tmpdir}),
                                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    try:
                        self.wait_for(lambda: self.scratch_dirs(tmpdir), "the spool directory")
                        proc.send_signal(sig)
                        proc.wait(timeout=30)  # standard input stays open: the run goes on reading it
                        out = proc.stdout.read()
                    finally:
                        proc.stdin.close()
                        proc.stdout.close()
                        proc.stderr.close()
                        if proc.poll() is None:
                            proc.kill()
                            proc.wait()
                    self.assertEqual(proc.returncode, -sig)
                    doc = json.loads(out)  # exactly one object
                    self.assertEqual((doc["ok"], doc["exit_status"], doc["failure"], doc["stage"]),
                                     (False, 128 + sig, "signal", "signal"))
                    self.assertEqual(doc["message"], "ended by " + sig.name)
                    self.assertEqual(self.scratch_dirs(tmpdir), [])

    def test_verbose_shows_the_plugin_log_lines_of_the_operation(self):
        p = self.tool(["list", "--verbose"], password="wrong-password")
        self.assertEqual(p.returncode, 3)
        log = [line for line in p.stderr.splitlines() if line.startswith("  log: ")]
        self.assertEqual(len(log), 2, p.stderr)
        self.assertRegex(log[0], r"^  log: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d - Notice: Try 1 / 1 LIST .* server reply: 530 ")
        self.assertRegex(log[1], r"^  log: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d - Error: Try 1 / 1 LIST .* 67 ")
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
        server = FtpServer(NO_RETRIEVE)
        try:
            p = self.tool(["check"], server=server)
            self.assertEqual(p.returncode, 6)  # refused by the server: the probe is there
            self.assertIn("check: download: FAILED - code ", p.stderr)
            self.assertIn("check: FAILED at step 'download'", p.stderr)
            self.assertIn("removed", p.stderr)
            self.assertEqual(os.listdir(server.root), [])
        finally:
            server.close()

    def test_standard_input_and_output(self):
        data = os.urandom(200_000) + b"\n"
        p = run(["upload", "-", "stdio/in.bin"] + self.server.flags() + ["--plugin", PLUGIN],
                env={"FTP_DESTINATION_PASSWORD": PASSWORD}, stdin=data, text=False)
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(os.path.join(self.server.root, "stdio", "in.bin"), "rb") as f:
            self.assertEqual(f.read(), data)
        for extra in ([], ["--json"], ["--verbose"]):
            with self.subTest(extra=extra):
                p = run(["download", "stdio/in.bin", "-"] + extra + self.server.flags() + ["--plugin", PLUGIN],
                        env={"FTP_DESTINATION_PASSWORD": PASSWORD}, text=False)
                self.assertEqual(p.returncode, 0, p.stderr)
                self.assertEqual(p.stdout, data)  # nothing but the file
                err = p.stderr.decode()
                if extra == ["--json"]:
                    doc = json.loads(err.splitlines()[-1])
                    self.assertEqual((doc["operation"], doc["ok"], doc["local"]), ("download", True, "-"))
                else:
                    self.assertIn("download: OK", err)
        p = run(["download", "stdio/missing.bin", "-"] + self.server.flags() + ["--plugin", PLUGIN],
                env={"FTP_DESTINATION_PASSWORD": PASSWORD}, text=False)
        self.assertEqual((p.returncode, p.stdout), (5, b""))
        self.assertIn(b"download: FAILED", p.stderr)

    def test_version_names_tool_plugin_and_libcurl(self):
        p = run(["--version", "--plugin", PLUGIN])
        self.assertEqual(p.returncode, 0, p.stderr)
        lines = p.stdout.splitlines()
        self.assertRegex(lines[0], r"^ftp-destination \d+\.\d+\.\d+$")
        self.assertRegex(lines[1], r"^plug-in: .*libftp_destination\.so.* \(interface version 2, library \d+\.\d+\.\d+\)$")
        self.assertRegex(lines[2], r"^libcurl/\d+\.\d+\.\d+")
        doc = json.loads(run(["--version", "--json", "--plugin", PLUGIN]).stdout)
        self.assertEqual(doc["plugin"]["interface_version"], 2)
        self.assertEqual(doc["plugin"]["library_version"], lines[0].split()[1])
        self.assertTrue(doc["libcurl"].startswith("libcurl/"))
        p = run(["--version", "--plugin", "/nonexistent/libftp_destination.so"])
        self.assertEqual(p.returncode, 0)
        self.assertEqual(p.stdout, lines[0] + "\n")
        self.assertIn("no plug-in", p.stderr)

    def test_live_progress_line_on_a_terminal(self):
        server = FtpServer(SLOW_UPLOADS)
        try:
            # The read position runs ahead of the server by what the socket
            # buffers hold (about 11 MiB here), hence the larger upload.
            src = os.path.join(self.work, "slow.bin")
            with open(src, "wb") as f:
                f.write(os.urandom(24 * 1024 * 1024))
            with open(os.path.join(server.root, "down.bin"), "wb") as f:
                f.write(os.urandom(6 * 1024 * 1024))
            env = {"FTP_DESTINATION_PASSWORD": PASSWORD}
            base = server.flags() + ["--plugin", PLUGIN]
            rc, screen = run_on_terminal(["upload", src, "slow.bin"] + base, env=env)
            self.assertEqual(rc, 0, screen)
            pattern = r"^upload slow\.bin: [\d.]+ MiB of 24\.0 MiB \(\d+%\), [\d.]+ [KM]iB/s, \d+:\d\d left$"
            frames = [f for f in live_frames(screen) if re.search(pattern, f)]
            self.assertGreaterEqual(len(frames), 2, screen)  # redrawn a few times a second
            self.assertIn("upload: OK", screen)

            server.set_faults(SLOW_DOWNLOADS)
            dst = os.path.join(self.work, "slow.back")
            rc, screen = run_on_terminal(["download", "down.bin", dst] + base, env=env)
            self.assertEqual(rc, 0, screen)
            frames = [f for f in live_frames(screen) if re.search(r"^download down\.bin: [\d.]+ MiB, [\d.]+ MiB/s$", f)]
            self.assertGreaterEqual(len(frames), 2, screen)
            with open(os.path.join(server.root, "down.bin"), "rb") as a, open(dst, "rb") as b:
                self.assertEqual(a.read(), b.read())

            # Not on a terminal, with --json or with --no-progress: no live line.
            p = run(["download", "down.bin", dst] + base, env=env)
            self.assertEqual((p.returncode, p.stderr), (0, ""))
            for extra in (["--no-progress"], ["--json"]):
                with self.subTest(extra=extra):
                    rc, screen = run_on_terminal(["download", "down.bin", dst] + extra + base, env=env)
                    self.assertEqual(rc, 0, screen)
                    self.assertNotIn("download down.bin:", screen)
        finally:
            server.close()

    def test_failed_attempts_and_pauses_show_as_they_happen(self):
        rc, screen = run_on_terminal(
            ["list", "--host", "127.0.0.1", "--port", str(free_port()), "--user", "test", "--retries", "2",
             "--plugin", PLUGIN], env={"FTP_DESTINATION_PASSWORD": PASSWORD})
        self.assertEqual(rc, 7)
        lines = [l for l in screen.replace("\x1b[K", "").replace("\r\n", "\n").split("\n")]
        attempts = [l.split("\r")[-1] for l in lines if "failed: code 7" in l]
        self.assertEqual(len(attempts), 3, screen)
        self.assertRegex(attempts[0], r"^list \./: attempt 1 of 3 failed: code 7 - .*; retrying in 0\.\d s$")
        self.assertRegex(attempts[1], r"^list \./: attempt 2 of 3 failed: code 7 - .*; retrying in 0\.\d s$")
        self.assertRegex(attempts[2], r"^list \./: attempt 3 of 3 failed: code 7 - ")
        self.assertIn("list: FAILED - code 7", screen)

        # A pause of 0.6 to 1 s shows as a pause, not as the next attempt running.
        rc, screen = run_on_terminal(
            ["list", "--host", "127.0.0.1", "--port", str(free_port()), "--user", "test", "--retries", "3",
             "--plugin", PLUGIN], env={"FTP_DESTINATION_PASSWORD": PASSWORD})
        self.assertEqual(rc, 7)
        screen = screen.replace("\x1b[K", "")
        pause = screen[screen.index("attempt 3 of 4 failed"):screen.index("attempt 4 of 4 failed")]
        self.assertRegex(pause, r"list \./: pausing before attempt 4 of 4, 0\.\d s left")
        self.assertNotIn("attempt 4 of 4, waiting", pause)

    def plugin_writes_server_replies(self):
        p = self.tool(["delete", "reply-probe/none.bin", "--verbose"])
        return "server reply: " in p.stderr

    def test_the_server_reply_is_shown_and_quoted_in_hints(self):
        if not self.plugin_writes_server_replies():
            self.skipTest("this plug-in writes no server reply line to its log")
        p = self.tool(["delete", "missing dir/none.bin", "--json"])  # a blank, as the log line has it
        self.assertEqual(p.returncode, 5)
        doc = json.loads(p.stdout)
        self.assertRegex(doc["server_reply"], r"^5\d\d ")
        self.assertIn(doc["server_reply"], doc["hint"])
        p = self.tool(["delete", "missing dir/none.bin"])
        self.assertIn('saying "' + doc["server_reply"] + '"', p.stderr)

        # A RETR refused for want of permission is not "no such file".
        server = FtpServer(NO_RETRIEVE)
        try:
            with open(os.path.join(server.root, "present.bin"), "wb") as f:
                f.write(b"x")
            p = self.tool(["download", "present.bin", os.path.join(self.work, "x"), "--json"], server=server)
            self.assertEqual(p.returncode, 5)  # libcurl's "not found"; the reply and hint tell more
            doc = json.loads(p.stdout)
            self.assertIn(doc["server_reply"], doc["hint"])
            self.assertNotIn("no such remote file", doc["hint"])
        finally:
            server.close()

    def test_unchecked_uploads_are_noted_and_listings_named(self):
        server = FtpServer(UNCHECKING)
        try:
            src = os.path.join(self.work, "unchecked.bin")
            with open(src, "wb") as f:
                f.write(b"unchecked")
            p = self.tool(["upload", src, "n/a.bin", "--json"], server=server)
            self.assertEqual(p.returncode, 0, p.stderr)
            doc = json.loads(p.stdout)
            self.assertEqual(len(doc["notes"]), 1, doc)
            self.assertIn("does not answer SIZE (502", doc["notes"][0])
            p = self.tool(["upload", src, "n/b.bin"], server=server)
            self.assertEqual(p.returncode, 0, p.stderr)
            self.assertRegex(p.stderr, r"(?m)^note: the server does not answer SIZE .*unchecked")
            p = self.tool(["check", "--dir", "/"], server=server)
            self.assertEqual(p.returncode, 0, p.stderr + p.stdout)
            self.assertIn("note: the server does not answer SIZE", p.stderr + p.stdout)

            os.mkdir(os.path.join(server.root, "locked"))
            p = self.tool(["list", "locked", "--json"], server=server)
            doc = json.loads(p.stdout)
            self.assertEqual(doc["code"], 19, doc)
            self.assertIn("listing", doc["meaning"])
            self.assertNotIn("download", doc["meaning"])
        finally:
            server.close()

    def scratch_dirs(self, tmpdir):
        return [n for n in os.listdir(tmpdir) if n.startswith("ftp-destination-")]

    def wait_for(self, condition, what, timeout=30):
        deadline = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > deadline:
                self.fail("timed out waiting for " + what)
            time.sleep(0.05)

    def check_ctrl_z_at_the_prompt(self):
        """Ctrl-Z at the password prompt stops the run with the terminal's
        echo back on; continued, the prompt turns it off again and reads on.
        The tool runs as a job of its own below a parent in its session, as
        under a shell: a process group without one is not stopped."""
        pid_pipe = os.pipe()
        pid, master = pty.fork()
        if pid == 0:
            try:
                job = os.fork()
                if job == 0:
                    os.setpgid(0, 0)
                    os.execve(TOOL, [TOOL, "getauth", "--host", "h", "--user", "u", "--password-stdin"],
                              clean_env())
                os.setpgid(job, job)
                signal.signal(signal.SIGTTOU, signal.SIG_IGN)
                os.tcsetpgrp(0, job)
                os.write(pid_pipe[1], b"%d\n" % job)
                _, status = os.waitpid(job, 0)
                os._exit(os.waitstatus_to_exitcode(status) & 0xff)
            finally:
                os._exit(99)
        os.close(pid_pipe[1])
        try:
            job = int(os.read(pid_pipe[0], 32))
            os.close(pid_pipe[0])
            def stopped():
                with open("/proc/%d/stat" % job) as f:
                    return f.read().rsplit(")", 1)[1].split()[0] == "T"
            out = b""
            while b"Password: " not in out:
                out += os.read(master, 100)
            self.wait_for(lambda: not termios.tcgetattr(master)[3] & termios.ECHO, "echo off")
            os.write(master, b"\x1a")
            self.wait_for(stopped, "the run to stop")
            self.assertTrue(termios.tcgetattr(master)[3] & termios.ECHO)
            os.kill(job, signal.SIGCONT)
            self.wait_for(lambda: not termios.tcgetattr(master)[3] & termios.ECHO, "echo off again")
            os.write(master, b"pw\n")
            _, wait_status = os.waitpid(pid, 0)
            self.assertEqual(os.waitstatus_to_exitcode(wait_status), 0)
            self.assertTrue(termios.tcgetattr(master)[3] & termios.ECHO)
        finally:
            os.close(master)

    def test_signals_remove_the_temporary_copies_and_end_the_run(self):
        env = {"FTP_DESTINATION_PASSWORD": PASSWORD}
        base = self.server.flags() + ["--plugin", PLUGIN]
        with tempfile.TemporaryDirectory() as tmpdir:
            spool = lambda: [os.path.join(tmpdir, d, "stdin") for d in self.scratch_dirs(tmpdir)
                             if os.path.exists(os.path.join(tmpdir, d, "stdin"))]
            # Ctrl-C on the terminal the stream is typed into.
            pid, master = pty.fork()
            if pid == 0:
                os.execve(TOOL, [TOOL, "upload", "-", "typed.bin"] + base, clean_env(dict(env, TMPDIR=tmpdir)))
            try:
                self.wait_for(lambda: spool(), "the spool file")
                os.write(master, b"some data\n")
                self.wait_for(lambda: spool() and os.path.getsize(spool()[0]) > 0, "data in the spool file")
                os.write(master, b"\x03")
                _, wait_status = os.waitpid(pid, 0)
            finally:
                os.close(master)
            self.assertTrue(os.WIFSIGNALED(wait_status) and os.WTERMSIG(wait_status) == signal.SIGINT)
            self.assertEqual(self.scratch_dirs(tmpdir), [])

            # Ctrl-C and Ctrl-\\ at the password prompt end the run by their
            # signal and give the terminal its echo back.
            for key, sig in ((b"\x03", signal.SIGINT), (b"\x1c", signal.SIGQUIT)):
                pid, master = pty.fork()
                if pid == 0:
                    os.execve(TOOL, [TOOL, "getauth", "--host", "h", "--user", "u", "--password-stdin"],
                              clean_env())
                try:
                    prompt = b""
                    while b"Password: " not in prompt:
                        prompt += os.read(master, 100)
                    self.wait_for(lambda: not termios.tcgetattr(master)[3] & termios.ECHO, "echo off")
                    os.write(master, key)
                    _, wait_status = os.waitpid(pid, 0)
                    self.assertTrue(os.WIFSIGNALED(wait_status) and os.WTERMSIG(wait_status) == sig)
                    self.assertTrue(termios.tcgetattr(master)[3] & termios.ECHO)
                finally:
                    os.close(master)

            self.check_ctrl_z_at_the_prompt()

            # SIGTERM while a pipe feeds the upload, SIGHUP while a download to
            # standard output is still arriving.
            slow = FtpServer(SLOW_DOWNLOADS)
            try:
                with open(os.path.join(slow.root, "big.bin"), "wb") as f:
                    f.write(os.urandom(8 * 1024 * 1024))
                # The download's temporary file has no name until it is complete:
                # it shows as an open file of the run in its scratch directory.
                def writes_in_scratch(proc):
                    dirs = [os.path.join(tmpdir, d) + "/" for d in self.scratch_dirs(tmpdir)]
                    for fd in os.listdir("/proc/%d/fd" % proc.pid):
                        try:
                            target = os.readlink("/proc/%d/fd/%s" % (proc.pid, fd))
                        except OSError:
                            continue
                        if any(target.startswith(d) for d in dirs):
                            return True
                    return False
                runs = [
                    (signal.SIGTERM, ["upload", "-", "piped.bin"] + base, subprocess.PIPE,
                     lambda proc: spool() and os.path.getsize(spool()[0]) > 0),
                    (signal.SIGHUP, ["download", "big.bin", "-"] + slow.flags() + ["--plugin", PLUGIN],
                     subprocess.DEVNULL, writes_in_scratch),
                ]
                for sig, args, stdin, started in runs:
                    with self.subTest(signal=sig.name):
                        proc = subprocess.Popen([TOOL] + args, env=clean_env(dict(env, TMPDIR=tmpdir)),
                                                stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                        try:
                            if stdin == subprocess.PIPE:
                                proc.stdin.write(os.urandom(1 << 20))
                                proc.stdin.flush()
                            self.wait_for(lambda: started(proc), "the run's temporary file")
                            proc.send_signal(sig)
                            self.assertEqual(proc.wait(timeout=30), -sig)
                        finally:
                            if proc.poll() is None:
                                proc.kill()
                                proc.wait()
                            if proc.stdin:
                                proc.stdin.close()
                        self.assertEqual(self.scratch_dirs(tmpdir), [])
            finally:
                slow.close()

            # A download to a file makes no scratch directory at all.
            p = run(["download", "nope.bin", os.path.join(self.work, "x")] + base, env=dict(env, TMPDIR=tmpdir))
            self.assertEqual(p.returncode, 5)
            self.assertEqual(os.listdir(tmpdir), [])

    def test_upload_from_standard_input_logs_in_before_reading_it(self):
        with tempfile.TemporaryDirectory() as tmpdir:
            # The stream never ends: only a check before reading it can fail.
            proc = subprocess.Popen([TOOL, "upload", "-", "x.tar"] + self.server.flags() + ["--plugin", PLUGIN],
                                    env=clean_env({"FTP_DESTINATION_PASSWORD": "wrong-password", "TMPDIR": tmpdir}),
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                _, err = proc.communicate(timeout=30)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
            self.assertEqual(proc.returncode, 3, err)
            self.assertIn(b"login refused", err)
            self.assertEqual(os.listdir(tmpdir), [])
        # A target directory the upload is to create is no obstacle.
        p = run(["upload", "-", "new/dir/in.bin"] + self.server.flags() + ["--plugin", PLUGIN],
                env={"FTP_DESTINATION_PASSWORD": PASSWORD}, stdin=b"data", text=False)
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(os.path.join(self.server.root, "new", "dir", "in.bin"), "rb") as f:
            self.assertEqual(f.read(), b"data")

    def test_a_password_that_is_a_common_word_leaves_the_output_alone(self):
        server = FtpServer(password="file")
        try:
            p = self.tool(["download", "nope.bin", os.path.join(self.work, "x"), "--verbose"],
                          password="file", server=server)
            self.assertEqual(p.returncode, 5)
            self.assertIn("remote file not found", p.stderr)
            self.assertNotIn("**", p.stderr)
        finally:
            server.close()

    def test_the_tool_is_not_dumpable(self):
        # A process that is not dumpable has its /proc entries owned by root,
        # also when it runs as another user.
        proc = subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", TOOL,
                                 "getauth", "--host", "h", "--user", "u", "--password-stdin"],
                                env=clean_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        try:
            self.wait_for(lambda: os.path.realpath("/proc/%d/exe" % proc.pid) == os.path.realpath(TOOL)
                          or proc.poll() is not None, "the tool to start")
            self.assertIsNone(proc.poll(), proc.stderr.read() if proc.poll() is not None else "")
            self.assertEqual(os.stat("/proc/%d/environ" % proc.pid).st_uid, 0)
            out, _ = proc.communicate(b"pw\n", timeout=30)
            self.assertEqual(proc.returncode, 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()

    def test_a_reply_is_shown_only_when_it_is_this_runs(self):
        # B waits for a greeting that never comes while A, with the same
        # arguments in another directory, is refused by its server.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        read_only = FtpServer(READ_ONLY)
        dirs = [tempfile.mkdtemp(dir=self.work) for _ in range(2)]
        try:
            for d in dirs:
                with open(os.path.join(d, "data100k"), "wb") as f:
                    f.write(os.urandom(100_000))
            env = clean_env({"FTP_DESTINATION_PASSWORD": PASSWORD})
            b = subprocess.Popen([TOOL, "upload", "data100k", "f.bin", "--host", "127.0.0.1", "--port",
                                  str(silent.getsockname()[1]), "--user", "test", "--retries", "0", "--timeout", "3",
                                  "--plugin", PLUGIN, "--json"],
                                 cwd=dirs[1], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            time.sleep(0.5)
            for _ in range(3):
                a = subprocess.run([TOOL, "upload", "data100k", "f.bin", "--plugin", PLUGIN, "--json"]
                                   + read_only.flags(), cwd=dirs[0], env=env, capture_output=True, text=True,
                                   timeout=60)
                self.assertIn("server_reply", json.loads(a.stdout))
            out, _ = b.communicate(timeout=60)
            doc = json.loads(out)
            self.assertNotIn("server_reply", doc)
            self.assertEqual(doc["exit_status"], 7, out)
        finally:
            silent.close()
            read_only.close()

    def test_an_untrusted_certificate_says_how_to_trust_a_ca(self):
        with tempfile.TemporaryDirectory() as d:
            pem = os.path.join(d, "server.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                            "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                            "-keyout", pem, "-out", pem], check=True, capture_output=True)
            server = FtpServer(cert=pem)
            try:
                p = self.tool(["list", "--tls"], server=server)
                self.assertEqual(p.returncode, 4, p.stderr)
                self.assertIn("code 60", p.stderr)
                self.assertNotIn("server reply: 234", p.stderr)
                self.assertIn("/usr/local/share/ca-certificates", p.stderr)
                self.assertIn("update-ca-certificates", p.stderr)
            finally:
                server.close()

    def test_success_names_its_proof(self):
        data = os.urandom(100_000)
        src = os.path.join(self.work, "proof.bin")
        with open(src, "wb") as f:
            f.write(data)
        digests = FtpServer({"emulate": ["digests"]})
        unchecking = FtpServer(UNCHECKING)
        try:
            cases = [
                (self.server, "size", "size checked", "size checked"),
                (digests, "sha256", "verified by the server's SHA-256", "verified by the server's SHA-256"),
                (unchecking, None, "unchecked: the server answers no SIZE", None),
            ]
            for server, verified, upload_words, download_words in cases:
                with self.subTest(port=server.port, verified=verified):
                    p = self.tool(["upload", src, "proof/p.bin"], server=server)
                    self.assertEqual((p.returncode, p.stdout), (0, "upload: OK, %s\n" % upload_words), p.stderr)
                    p = self.tool(["upload", src, "proof/p.bin", "--json"], server=server)
                    self.assertEqual(json.loads(p.stdout)["verified"], verified, p.stdout)
                    if download_words:
                        back = os.path.join(self.work, "proof.back")
                        p = self.tool(["download", "proof/p.bin", back], server=server)
                        self.assertEqual((p.returncode, p.stdout), (0, "download: OK, %s\n" % download_words),
                                         p.stderr)
                        p = self.tool(["download", "proof/p.bin", back, "--json"], server=server)
                        self.assertEqual(json.loads(p.stdout)["verified"], verified, p.stdout)
            # A failure proves nothing.
            p = self.tool(["download", "proof/none.bin", os.path.join(self.work, "x"), "--json"])
            self.assertIsNone(json.loads(p.stdout)["verified"])
        finally:
            digests.close()
            unchecking.close()

    def test_same_named_runs_show_only_their_own_lines(self):
        # B's upload waits 3 s for its 226 while A, with the same local file
        # and remote name, uploads to a server whose uploads go unchecked.
        slow = FtpServer({"end_reply": {"delay": 3, "cmds": ["STOR"]}})
        unchecking = FtpServer(UNCHECKING)
        d = tempfile.mkdtemp(dir=self.work)
        try:
            with open(os.path.join(d, "same.bin"), "wb") as f:
                f.write(os.urandom(50_000))
            env = clean_env({"FTP_DESTINATION_PASSWORD": PASSWORD})
            b = subprocess.Popen([TOOL, "upload", "same.bin", "r/same.bin", "--plugin", PLUGIN, "--json", "--verbose"]
                                 + slow.flags(), cwd=d, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True)
            time.sleep(0.5)
            for _ in range(2):
                a = subprocess.run([TOOL, "upload", "same.bin", "r/same.bin", "--plugin", PLUGIN, "--json", "--verbose"]
                                   + unchecking.flags(), cwd=d, env=env, capture_output=True, text=True, timeout=60)
                doc = json.loads(a.stdout)
                self.assertIn("does not answer SIZE", " ".join(doc.get("notes", [])), a.stdout)
            self.assertIsNone(b.poll(), "B ended before A's runs")
            out, _ = b.communicate(timeout=60)
            doc = json.loads(out)
            self.assertEqual(doc["exit_status"], 0, out)
            self.assertNotIn("notes", doc)
            self.assertEqual([l for l in doc["log"] if "does not answer SIZE" in l], [])
            self.assertEqual(doc["verified"], "size")
        finally:
            slow.close()
            unchecking.close()

    def test_server_names_and_replies_are_escaped_on_a_terminal_only(self):
        names = ["\x1b]0;owned\x07title", "rlo\u202egpj.exe", "c1\u009b2J", "plain \u00e4.txt"]
        shown = ["\\x1b]0;owned\\x07title", "rlo\\u202egpj.exe", "c1\\u009b2J", "plain \u00e4.txt"]
        os.makedirs(os.path.join(self.server.root, "esc"), exist_ok=True)
        for n in names:
            open(os.path.join(self.server.root, "esc", n), "w").close()
        base = self.server.flags() + ["--plugin", PLUGIN]
        env = {"FTP_DESTINATION_PASSWORD": PASSWORD}
        rc, screen = run_on_terminal(["list", "esc"] + base, env=env)
        self.assertEqual(rc, 0, screen)
        for raw, escaped in zip(names, shown):
            self.assertIn(escaped, screen)
        for raw in ("\x1b]0", "\x07", "\u202e", "\u009b"):
            self.assertNotIn(raw, screen)
        p = self.tool(["list", "esc"])
        self.assertEqual(sorted(p.stdout.splitlines()), sorted(names))
        p = self.tool(["list", "esc", "--json"])
        self.assertEqual(sorted(json.loads(p.stdout)["names"]), sorted(names))

        # A reply, as the hint and the "server reply:" line quote it.
        liar = FtpServer({"replies": [{"cmd": "DELE", "code": 550, "text": "Gone \u202egpj.exe \u009b2J"}]})
        try:
            rc, screen = run_on_terminal(["delete", "x.bin"] + liar.flags() + ["--plugin", PLUGIN], env=env)
            self.assertEqual(rc, 6, screen)
            # The plug-in's log writes them escaped already, byte by byte.
            self.assertIn("Gone \\xe2\\x80\\xaegpj.exe \\xc2\\x9b2J", screen)
            self.assertNotIn("\u202e", screen)
            self.assertNotIn("\u009b", screen)
            p = self.tool(["delete", "x.bin"], server=liar)
            self.assertIn("Gone \\xe2\\x80\\xaegpj.exe \\xc2\\x9b2J", p.stderr)
        finally:
            liar.close()

    def test_a_proxy_that_cannot_be_reached_is_named(self):
        proxy = "socks5h://127.0.0.1:%d" % free_port()
        for args, env in ((["--proxy", proxy], {}), ([], {"FTPD_PROXY": proxy})):
            with self.subTest(args=args):
                p = run(["list", "--json"] + args + self.server.flags() + ["--plugin", PLUGIN],
                        env=dict({"FTP_DESTINATION_PASSWORD": PASSWORD}, **env))
                doc = json.loads(p.stdout)
                self.assertEqual((p.returncode, doc["code"]), (7, 7), p.stdout)
                self.assertIn("could not connect through the proxy " + proxy, doc["hint"])
                self.assertNotIn("nothing accepts connections on 127.0.0.1 port %d" % self.server.port, doc["hint"])

    def test_a_delete_of_a_missing_file_is_remote_missing_where_the_reply_says_so(self):
        vague = FtpServer({"replies": [{"cmd": "DELE", "code": 550, "text": "Delete operation failed."}]})
        try:
            for server, status in ((self.server, 5), (vague, 6)):
                with self.subTest(port=server.port):
                    p = self.tool(["delete", "no-such-file.bin", "--json"], server=server)
                    self.assertEqual(p.returncode, status, p.stdout)
                    self.assertEqual(json.loads(p.stdout)["code"], 21)
        finally:
            vague.close()

    def test_a_member_of_the_log_group_is_not_told_to_join_it(self):
        # The log directory root:4242 2770, as an override gives it; the log
        # file root:4343 0660, left from before. A member of 4242 lacks 4343.
        parent = os.path.dirname(LOG_DIR)
        script = ('mount -t tmpfs none "$1" && mkdir "$2" && chown 0:4242 "$2" && chmod 2770 "$2" && '
                  ': > "$2/ftp.log" && chown 0:4343 "$2/ftp.log" && chmod 0660 "$2/ftp.log" && shift 2 && exec "$@"')
        cases = [
            ("--groups=4242", ["cannot be opened for appending", "chgrp 4242 " + LOG_DIR + "/ftp.log"], "adduser"),
            ("--clear-groups", ["cannot be created in", "(adduser nobody 4242)"], "chgrp"),
        ]
        for groups, advice, not_advice in cases:
            with self.subTest(groups=groups):
                p = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", parent, LOG_DIR, "setpriv",
                                    "--reuid=65534", "--regid=65534", groups, TOOL, "list",
                                    "--plugin", PLUGIN] + self.server.flags(),
                                   env={"FTP_DESTINATION_PASSWORD": PASSWORD}, capture_output=True, text=True,
                                   timeout=60)
                if "unshare:" in p.stderr or "mount:" in p.stderr:
                    self.skipTest("no private mount namespace here: " + p.stderr.strip())
                self.assertEqual(p.returncode, 1, p.stderr)
                for words in advice:
                    self.assertIn(words, p.stderr)
                self.assertNotIn(not_advice, p.stderr)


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


@unittest.skipUnless(os.environ.get("FTPD_TOOL_STALL") and PLUGIN, "the stall case runs alone (FTPD_TOOL_STALL=1)")
class StallTest(unittest.TestCase):
    """A download whose data stops after 64 KiB ends by the plug-in's stall
    rule (about a minute), which the tool names instead of --timeout."""

    def test_a_stall_names_the_stall_rule(self):
        root = tempfile.mkdtemp(prefix="ftpd-tool-stall-")
        control = tempfile.mkdtemp(prefix="ftpd-tool-stall-ctl-")
        try:
            with open(os.path.join(root, "big.bin"), "wb") as f:
                f.write(os.urandom(1 << 20))
            with open(os.path.join(control, "faults.json"), "w") as f:
                json.dump({"stall_data_after": {"bytes": 65536, "cmds": ["RETR"]}}, f)
            server = subprocess.Popen([PYTHON, SCRIPTED_SERVER, "--root", root, "--control-dir", control],
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            try:
                port = int(server.stdout.readline().split()[1])
                target = os.path.join(root, "copy.bin")
                p = run(["download", "big.bin", target, "--json", "--host", "127.0.0.1", "--port", str(port),
                         "--user", "test", "--retries", "0", "--timeout", "5", "--plugin", PLUGIN],
                        env={"FTP_DESTINATION_PASSWORD": PASSWORD}, timeout=200)
            finally:
                server.terminate()
                server.wait()
                server.stdout.close()
            self.assertEqual(p.returncode, 7, p.stderr)
            doc = json.loads(p.stdout)
            self.assertEqual(doc["code"], 28)
            self.assertIn("less than 1 byte/s for 60 s", doc["meaning"])
            self.assertIn("stall rule", doc["hint"])
            self.assertNotIn("time-out is 5 s", doc["hint"])
        finally:
            shutil.rmtree(root, ignore_errors=True)
            shutil.rmtree(control, ignore_errors=True)


if __name__ == "__main__":
    if not TOOL or not os.access(TOOL, os.X_OK):
        sys.exit("FTPD_TOOL must name the ftp-destination binary")
    unittest.main(verbosity=2)

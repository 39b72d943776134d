#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""FTP / explicit-TLS FTP server on 127.0.0.1 whose faults are scripted by a file.

Run with Debian's interpreter (pyftpdlib and pyOpenSSL live there):

  /usr/bin/python3 scripted_ftpd.py --root DIR --control-dir CDIR [--port 0]
      [--address 127.0.0.1] [--cert combined.pem] [--tls-required]
      [--user test --password secret]
  /usr/bin/python3 scripted_ftpd.py --check-faults FILE    # validate, exit 1 on error

Prints exactly one line "READY <port>" on stdout once it accepts connections.

CDIR/commands.log gets every command line received, verbatim (PASS included; CR, LF
and undecodable bytes inside a line are written as \\r, \\n, \\xNN), plus event
lines that start with "# ": "# CONNECT ip:port", "# LOGIN user",
"# LOGIN-FAILED user", "# DISCONNECT", "# FAULT <what>" when a fault fires and
"# FAULTS-ERROR <why>" for an invalid faults file.

Each data connection also logs "# DATA <cmd> sent=N received=M" when it closes.

CDIR/faults.json is re-read at each connect and before each command (replace it
atomically, by rename); a missing or empty file means no faults. All counters restart whenever the file changes, so one
server can be re-scripted between test cases. An invalid file makes the server
answer everything with 421 and close, so a typo cannot pass unnoticed. Format (all
keys optional; a "count" limits a fault to its first N uses, omitted = always;
a reply is an int code, "CODE text", or {"code": C, "text": T}):

  {
    "end_reply": 250 | "451 Disk trouble" |
                 {"code": 552, "text": "...", "cmds": ["STOR"], "count": 1,
                  "delay": 3},
        # sent instead of "226 Transfer complete." after STOR/RETR/NLST/LIST
        # (default cmds: STOR, APPE, STOU, RETR, NLST, LIST, MLSD); with a
        # delay (seconds) and no code, the 226 itself comes that much later
    "replies": [
        {"cmd": "DELE", "code": 550, "text": "...", "count": 1, "arg": "x.txt",
         "delay": 2.5, "close": false},
        {"cmd": "NLST", "code": 450, "text": "No files found"}
    ],
        # answers the command with that reply instead of running it (a refused
        # transfer also closes its data connection). "arg" = only when the
        # argument contains this text. "delay" = seconds to wait first; with a
        # delay and no code the command then runs normally. "close" = close the
        # control connection after the reply (default: only for 421). Rules are
        # tried in order, so exhausted ones let later ones through.
    "refuse_logins": 2 | true,       # the first K PASS commands get 530
    "greeting": 421 | "421 Busy" | {"code": 421, "text": "...", "count": 1},
        # sent instead of the 220 greeting; anything but 2xx then closes
    "close_after_login": true | 1,   # close right after the 230 (first K logins)
    "close_after_transfer": true | 1,  # close right after the 226 of a transfer (first
        # K), as a server whose idle time-out ends before the client's next command
    "drop_data_after": 1000 |
        {"bytes": 1000, "cmds": ["RETR"], "reply": "426 ..." | null, "count": 1,
         "append": "text", "remove": true},
        # close the data connection after N payload bytes (default cmds RETR,
        # STOR, APPE), then send the reply (default 426; null = stay silent);
        # "append": then add this text to the file (it changes between two
        # attempts); "remove": then delete the file (a server that keeps no
        # partial upload)
    "stall_data_after": 1000 | {"bytes": 1000, "cmds": ["STOR"], "count": 1},
        # stop sending/reading after N bytes, keep the connection open, say nothing
    "throttle": 2000 | {"bytes_per_sec": 2000, "cmds": ["RETR"]},
        # limits every data transfer (default: all transfer commands)
    "list_dots": true,               # listings also hold "." and ".."
    "late_data_handshake": true,     # TLS: a data connection's handshake waits
        # for its transfer command, and a refused one closes it mid-handshake
    "emulate": ["ftp-srv", "twisted", "inetutils", "aioftp"]
        # answers the way servers the test run does not start do:
        #   ftp-srv (npm): STOR into a missing directory gets 150, the data
        #     connection closed, then "550 ENOENT: no such file or directory,
        #     open '...'"; STOR onto a directory the same with "550 EISDIR:
        #     illegal operation on a directory, open '...'"
        #   twisted (Twisted's FTP server): a bare NLST gets "500 Syntax error:
        #     NLST requires an argument."; NLST DIR names come back as DIR/NAME
        #   inetutils (inetutils-ftpd, netkit ftpd): NLST of an empty directory
        #     gets "550 No files found."
        #   aioftp (Python, asyncio): NLST gets "502 'nlst' not implemented",
        #     and so do SIZE, FEAT, MDTM, OPTS and PORT; MLSD lists with its
        #     facts ("Size=N;Create=T;Modify=T;Type=file; NAME") and ends it with
        #     "200 mlsd transfer done"; a STOR it
        #     cannot open (a directory in the way) gets 150, then "451 file
        #     system error"
        #   hidden-stores (ProFTPD's HiddenStores on): STOR writes ".in.NAME."
        #     and renames it over NAME once complete; a broken one is deleted,
        #     so an older file under NAME stays
        #   append-replaces (Pure-FTPd's --notruncate): APPE writes a new file
        #     that holds only the appended bytes
        #   digests (ProFTPD's mod_digest): FEAT offers XCRC, XMD5, XSHA1,
        #     XSHA256 and XSHA512; each takes "NAME [START END]" (END exclusive)
        #     and answers "250 HEX"
  }
  "max_logins": 2 | {"limit": 2, "reply": "530 ...", "at": "connect"} limits the
  sessions at once: the login beyond the limit gets the reply (default "421 Too
  many connections for this user.") and is closed, as per-user limits and
  hosted accounts do; "at": "connect" counts connections from the greeting on
  and refuses at the greeting, as vsftpd's max_per_ip does ("# FAULT max_logins")
  drop_data_after also takes "replace": true | "keep-time": then rewrite the
  file with other bytes of the same size (its modification time 10 s later, or
  kept as it was), as a store that rewrites fixed-size files does; end_reply
  takes "close": true: no reply after the transfer, the control connection is
  closed (the file stored whole, its 226 lost)
  drop_data_after also takes "replace": "ends": a new version of the file (the
  same size, its first and last 64 KiB rewritten, its time 10 s later) renamed
  over the name just before the data connection is cut, as a store that writes
  a new disk image beside the old one; and "down": SECONDS: the server goes
  down with the cut (no reply, the control connection closed) and closes every
  new connection at once for that long, as a server killed and started again

  Checksums and feature lists:
    "store_short": 1000,             # a STOR or APPE received whole is cut this many
        # bytes short before its 226 (a server that stores less than it took)
    "digest_form": {"code": 213, "before": "SHA256 ", "overlong": 100000,
                    "strip_zeros": true, "lower": true},
        # how emulated checksums are answered: another code than 250, a word
        # before the hex, the line padded to that many more bytes, leading
        # zeros dropped (XCRC as a number), lower-case hex
    "feat_lines": 200000             # FEAT lists that many more (made-up) features

  A server that misbehaves without bound:
    "endless_data": {"cmds": ["NLST", "RETR"], "bytes": N, "count": 1}
        # a listing or a download goes on past its end: more names
        # ("endless-NNNNNNNNNN"), or more bytes after the file's, N of them
        # (omitted: without end); the transfer then ends as usual
    "list_names": ["a\u0000b", ...]
        # listings also hold these names (a NUL included), as the file
        # system cannot
  and a reply rule takes "then": a second reply sent right after the first
  (a preliminary reply followed by its final one: {"code": 150, "then": "550 No"})
  drop_data_after's "reply" may also be a list: the Nth use of the rule sends
  the Nth reply (the last one for every later use; null = stay silent).
  "other_writer": {"cmds": ["STOR"], "keep_tail": 1024, "count": 1}: when the
  data connection of such a transfer closes (cut or complete), another client
  rewrites the file with other bytes but for its last keep_tail ones (a copy of
  an earlier version that ends the same), its modification time 10 s later.
"""

import argparse
import collections
import json
import logging
import os
import sys
import time

DATA_CMDS = ("STOR", "APPE", "STOU", "RETR", "NLST", "LIST", "MLSD")
EMULATED = ("ftp-srv", "twisted", "inetutils", "aioftp", "hidden-stores", "append-replaces", "digests")
AIOFTP_MISSING = ("NLST", "SIZE", "FEAT", "MDTM", "OPTS", "PORT")
DIGESTS = {"XSHA256": "sha256", "XSHA512": "sha512", "XSHA1": "sha1", "XMD5": "md5", "XCRC": "crc32"}

DEFAULT_TEXT = {
    220: "Service ready.",
    226: "Transfer complete.",
    250: "Requested file action okay, completed.",
    421: "Service not available, closing control connection.",
    425: "Can't open data connection.",
    426: "Connection closed; transfer aborted.",
    450: "Requested file action not taken.",
    451: "Requested action aborted: local error in processing.",
    452: "Insufficient storage space in system.",
    500: "Syntax error, command unrecognized.",
    501: "Syntax error in parameters or arguments.",
    502: "Command not implemented.",
    530: "Not logged in.",
    550: "Requested action not taken.",
    552: "Requested file action aborted. Exceeded storage allocation.",
    553: "Requested action not taken. File name not allowed.",
}


class FaultsError(ValueError):
    pass


def _reply(value, what):
    if isinstance(value, dict):
        _only(value, ("code", "text"), what)
        code, text = value.get("code"), value.get("text")
    elif isinstance(value, str):
        code, _, text = value.partition(" ")
    else:
        code, text = value, None
    try:
        code = int(code)
    except (TypeError, ValueError):
        raise FaultsError("%s: reply code must be a number, got %r" % (what, value))
    if not 100 <= code <= 599:
        raise FaultsError("%s: reply code %d out of range" % (what, code))
    if text is not None and not isinstance(text, str):
        raise FaultsError("%s: text must be a string" % what)
    return "%d %s" % (code, text or DEFAULT_TEXT.get(code, "Scripted reply."))


def _only(obj, keys, what):
    extra = set(obj) - set(keys)
    if extra:
        raise FaultsError("%s: unknown key(s) %s (known: %s)"
                          % (what, ", ".join(sorted(extra)), ", ".join(keys)))


def _count(obj, what):
    """A rule's use limit: an int, or true/omitted for "always"."""
    value = obj.get("count") if isinstance(obj, dict) else obj
    if value is None or value is True:
        return None
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise FaultsError("%s: count must be a non-negative integer or true" % what)
    return value


def _cmds(obj, default, what):
    cmds = obj.get("cmds", list(default)) if isinstance(obj, dict) else list(default)
    if not isinstance(cmds, list) or not all(isinstance(c, str) for c in cmds):
        raise FaultsError("%s: cmds must be a list of command names" % what)
    return frozenset(c.upper() for c in cmds)


def _int(value, what):
    if isinstance(value, bool) or not isinstance(value, int) or value < 0:
        raise FaultsError("%s must be a non-negative integer" % what)
    return value


def parse_faults(text):
    """Validate the faults file and return it in a normalised form."""
    if not text.strip():
        return {}
    try:
        raw = json.loads(text)
    except ValueError as err:
        raise FaultsError("not valid JSON: %s" % err)
    if not isinstance(raw, dict):
        raise FaultsError("top level must be a JSON object")
    _only(raw, ("end_reply", "replies", "refuse_logins", "greeting", "close_after_login",
                "close_after_transfer", "drop_data_after", "stall_data_after", "throttle", "list_dots",
                "late_data_handshake", "emulate", "store_short", "digest_form", "feat_lines",
                "endless_data", "list_names", "max_logins", "other_writer"), "faults")
    out = {}
    if "end_reply" in raw:
        v = raw["end_reply"]
        delay = 0
        if isinstance(v, dict):
            _only(v, ("code", "text", "cmds", "count", "delay", "close"), "end_reply")
            delay = v.get("delay", 0)
            if isinstance(delay, bool) or not isinstance(delay, (int, float)) or delay < 0:
                raise FaultsError("end_reply: delay must be a number of seconds")
            if v.get("close", False) not in (True, False):
                raise FaultsError("end_reply: close must be true or false")
            if "code" not in v and not delay and not v.get("close"):
                raise FaultsError("end_reply needs a code, a delay, close or a mix")
            line = _reply({k: v[k] for k in ("code", "text") if k in v}, "end_reply") \
                if "code" in v else None
        else:
            line = _reply(v, "end_reply")
        out["end_reply"] = {"line": line, "cmds": _cmds(v, DATA_CMDS, "end_reply"),
                            "count": _count(v if isinstance(v, dict) else None, "end_reply"),
                            "delay": float(delay),
                            "close": bool(v.get("close")) if isinstance(v, dict) else False}
    if "replies" in raw:
        if not isinstance(raw["replies"], list):
            raise FaultsError("replies must be a list")
        rules = []
        for i, r in enumerate(raw["replies"]):
            what = "replies[%d]" % i
            if not isinstance(r, dict) or not isinstance(r.get("cmd"), str):
                raise FaultsError("%s needs a \"cmd\" string" % what)
            _only(r, ("cmd", "code", "text", "count", "arg", "delay", "close", "then"), what)
            if "code" not in r and "delay" not in r:
                raise FaultsError("%s needs a code, a delay or both" % what)
            line = _reply({k: r[k] for k in ("code", "text") if k in r}, what) \
                if "code" in r else None
            delay = r.get("delay", 0)
            if isinstance(delay, bool) or not isinstance(delay, (int, float)) or delay < 0:
                raise FaultsError("%s: delay must be a number of seconds" % what)
            if "arg" in r and not isinstance(r["arg"], str):
                raise FaultsError("%s: arg must be a string" % what)
            close = r.get("close", bool(line and line.startswith("421")))
            if not isinstance(close, bool):
                raise FaultsError("%s: close must be true or false" % what)
            rules.append({"key": "reply%d" % i, "cmd": r["cmd"].upper(), "line": line,
                          "count": _count(r, what), "arg": r.get("arg"),
                          "delay": float(delay), "close": close,
                          "then": _reply(r["then"], what + ".then") if "then" in r else None})
        out["replies"] = rules
    if raw.get("refuse_logins", False) is not False:
        out["refuse_logins"] = {"count": _count(raw["refuse_logins"], "refuse_logins")}
    if "greeting" in raw:
        v = raw["greeting"]
        if isinstance(v, dict):
            _only(v, ("code", "text", "count"), "greeting")
            line = _reply({k: v[k] for k in ("code", "text") if k in v}, "greeting")
        else:
            line = _reply(v, "greeting")
        out["greeting"] = {"line": line,
                           "count": _count(v if isinstance(v, dict) else None, "greeting")}
    for key in ("close_after_login", "close_after_transfer"):
        if raw.get(key, False) is not False:
            out[key] = {"count": _count(raw[key], key)}
    for key, verb in (("drop_data_after", "drop"), ("stall_data_after", "stall")):
        if key not in raw:
            continue
        v = raw[key]
        if isinstance(v, dict):
            known = ("bytes", "cmds", "count") + (("reply", "append", "remove", "replace", "down")
                                                  if verb == "drop" else ())
            _only(v, known, key)
            nbytes = _int(v.get("bytes"), key + ".bytes")
        else:
            nbytes = _int(v, key)
        rule = {"action": verb, "bytes": nbytes,
                "count": _count(v if isinstance(v, dict) else None, key),
                "cmds": _cmds(v, ("RETR", "STOR", "APPE"), key)}
        if verb == "drop":
            reply = v.get("reply", 426) if isinstance(v, dict) else 426
            replies = reply if isinstance(reply, list) and reply else [reply]
            rule["replies"] = [None if r is None else _reply(r, key + ".reply") for r in replies]
            append = v.get("append") if isinstance(v, dict) else None
            if append is not None and not isinstance(append, str):
                raise FaultsError(key + ".append must be a string")
            rule["append"] = append
            rule["remove"] = bool(v.get("remove", False)) if isinstance(v, dict) else False
            replace = v.get("replace", False) if isinstance(v, dict) else False
            if replace not in (True, False, "keep-time", "ends"):
                raise FaultsError(key + ".replace must be true, false, \"keep-time\" or \"ends\"")
            rule["replace"] = replace
            down = v.get("down", 0) if isinstance(v, dict) else 0
            if not isinstance(down, (int, float)) or isinstance(down, bool) or down < 0:
                raise FaultsError(key + ".down must be a number of seconds")
            rule["down"] = down
        out[key] = rule
    if "throttle" in raw:
        v = raw["throttle"]
        if isinstance(v, dict):
            _only(v, ("bytes_per_sec", "cmds"), "throttle")
            rate = _int(v.get("bytes_per_sec"), "throttle.bytes_per_sec")
        else:
            rate = _int(v, "throttle")
        if rate == 0:
            raise FaultsError("throttle must be at least 1 byte per second")
        out["throttle"] = {"rate": rate, "cmds": _cmds(v, DATA_CMDS, "throttle")}
    for key in ("list_dots", "late_data_handshake"):
        if key in raw:
            if not isinstance(raw[key], bool):
                raise FaultsError("%s must be true or false" % key)
            if raw[key]:
                out[key] = True
    out.update(_parse_checksum_faults(raw))
    if "max_logins" in raw:
        v = raw["max_logins"]
        if isinstance(v, dict):
            _only(v, ("limit", "reply", "at"), "max_logins")
            limit = _int(v.get("limit"), "max_logins.limit")
            at = v.get("at", "login")
            if at not in ("login", "connect"):
                raise FaultsError("max_logins.at must be \"login\" or \"connect\"")
            reply = _reply(v.get("reply", "421 Too many connections for this user."), "max_logins.reply")
        else:
            limit, at, reply = _int(v, "max_logins"), "login", "421 Too many connections for this user."
        out["max_logins"] = {"limit": limit, "at": at, "reply": reply}
    if "other_writer" in raw:
        v = raw["other_writer"]
        if not isinstance(v, dict):
            raise FaultsError("other_writer must be an object")
        _only(v, ("cmds", "keep_tail", "count"), "other_writer")
        out["other_writer"] = {"cmds": _cmds(v, ("STOR",), "other_writer"),
                               "keep_tail": _int(v.get("keep_tail", 1024), "other_writer.keep_tail"),
                               "count": _count(v, "other_writer")}
    if "emulate" in raw:
        v = raw["emulate"]
        if not isinstance(v, list) or not all(e in EMULATED for e in v):
            raise FaultsError("emulate must be a list of: %s" % ", ".join(EMULATED))
        out["emulate"] = frozenset(v)
    _parse_unbounded(raw, out)
    return out


def _parse_checksum_faults(raw):
    """store_short, digest_form and feat_lines."""
    out = {}
    for key in ("store_short", "feat_lines"):
        if key in raw:
            out[key] = _int(raw[key], key)
    if "digest_form" in raw:
        v = raw["digest_form"]
        if not isinstance(v, dict):
            raise FaultsError("digest_form must be an object")
        _only(v, ("code", "before", "overlong", "strip_zeros", "lower"), "digest_form")
        form = {"code": int(_reply(v.get("code", 250), "digest_form.code")[:3]),
                "before": v.get("before", ""), "overlong": _int(v.get("overlong", 0), "digest_form.overlong"),
                "strip_zeros": v.get("strip_zeros", False), "lower": v.get("lower", False)}
        if not isinstance(form["before"], str) or form["strip_zeros"] not in (True, False) \
                or form["lower"] not in (True, False):
            raise FaultsError("digest_form: before is a string, strip_zeros and lower true or false")
        out["digest_form"] = form
    return out


def _parse_unbounded(raw, out):
    if "endless_data" in raw:
        v = raw["endless_data"]
        if not isinstance(v, dict):
            raise FaultsError("endless_data must be an object")
        _only(v, ("cmds", "bytes", "count"), "endless_data")
        out["endless_data"] = {"cmds": _cmds(v, ("NLST", "RETR"), "endless_data"),
                               "bytes": None if v.get("bytes") is None
                               else _int(v["bytes"], "endless_data.bytes"),
                               "count": _count(v, "endless_data")}
    if "list_names" in raw:
        v = raw["list_names"]
        if not isinstance(v, list) or not all(isinstance(n, str) for n in v):
            raise FaultsError("list_names must be a list of strings")
        out["list_names"] = list(v)


class Endless:
    """A producer that goes on where the transfer's own data ends."""

    CHUNK = 65536

    def __init__(self, inner, extra, names):
        self.inner, self.left, self.names, self.n = inner, extra, names, 0

    def more(self):
        if self.inner is not None:
            data = self.inner if isinstance(self.inner, bytes) else self.inner.more()
            if isinstance(self.inner, bytes) or not data:
                self.inner = None
            if data:
                return data
        if self.left is not None and self.left <= 0:
            return b""
        if self.names:
            parts = []
            for _ in range(self.CHUNK // 24):
                parts.append(b"endless-%010d\r\n" % self.n)
                self.n += 1
            data = b"".join(parts)
        else:
            data = bytes(range(256)) * (self.CHUNK // 256)
        if self.left is not None:
            data = data[:self.left]
            self.left -= len(data)
        return data


class Faults:
    """The current faults file plus the use counters of its rules."""

    def __init__(self, path):
        self.path = path
        self.signature = None
        self.rules = {}
        self.error = None
        self.used = collections.Counter()
        self.on_error = lambda msg: None

    def refresh(self):
        try:
            with open(self.path, "rb") as fh:
                st = os.fstat(fh.fileno())
                data = fh.read()
            # mtime and inode too: rewriting the same text must still reset counters
            signature = (st.st_ino, st.st_mtime_ns, data)
        except FileNotFoundError:
            signature, data = None, b""
        if signature == self.signature:
            return
        self.signature = signature
        self.used.clear()
        try:
            self.rules = parse_faults(data.decode("utf-8"))
            self.error = None
        except (FaultsError, UnicodeDecodeError) as err:
            self.rules, self.error = {}, str(err)
            self.on_error(self.error)

    def take(self, key, count):
        """Use up one application of a rule; False once its count is spent."""
        if count is not None and self.used[key] >= count:
            return False
        self.used[key] += 1
        return True

    def simple(self, name):
        rule = self.rules.get(name)
        return rule if rule and self.take(name, rule["count"]) else None

    def reply_rule(self, cmd, arg):
        for rule in self.rules.get("replies", ()):
            if rule["cmd"] != cmd or (rule["arg"] is not None and rule["arg"] not in arg):
                continue
            if self.take(rule["key"], rule["count"]):
                return rule
        return None

    def end_reply(self, cmd):
        """The rule replacing a transfer's 226 (its line may be None), or None."""
        rule = self.rules.get("end_reply")
        if rule and cmd in rule["cmds"] and self.take("end_reply", rule["count"]):
            return rule
        return None

    def data_plan(self, cmd):
        """Pick the data-connection faults for a transfer that is starting."""
        cut = None
        for key in ("drop_data_after", "stall_data_after"):
            rule = self.rules.get(key)
            if rule and cmd in rule["cmds"] and self.take(key, rule["count"]):
                cut = rule
                break
        throttle = self.rules.get("throttle")
        rate = throttle["rate"] if throttle and cmd in throttle["cmds"] else 0
        return (cut, rate) if cut or rate else None


def escape_line(raw):
    text = raw.decode("utf-8", "backslashreplace")
    return text.replace("\r", "\\r").replace("\n", "\\n")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--check-faults", metavar="FILE")
    ap.add_argument("--root")
    ap.add_argument("--control-dir")
    ap.add_argument("--port", type=int, default=0, help="0 = any free port")
    ap.add_argument("--address", default="127.0.0.1", help="a loopback address, e.g. ::1")
    ap.add_argument("--cert", help="PEM file holding certificate and key")
    ap.add_argument("--tls-required", action="store_true")
    ap.add_argument("--seclevel", type=int, help="OpenSSL security level of the server's TLS (0 takes a "
                    "1024-bit key, as an old server's)")
    ap.add_argument("--user", default="test")
    ap.add_argument("--password", default="secret")
    a = ap.parse_args()

    if a.check_faults:
        try:
            with open(a.check_faults, encoding="utf-8") as fh:
                parse_faults(fh.read())
        except (OSError, FaultsError, UnicodeDecodeError) as err:
            print("invalid faults: %s" % err, file=sys.stderr)
            return 1
        return 0
    if not a.root or not a.control_dir:
        ap.error("--root and --control-dir are required")
    if a.tls_required and not a.cert:
        ap.error("--tls-required needs --cert")

    logging.basicConfig(level=logging.INFO, stream=sys.stderr,
                        format="%(asctime)s %(message)s")
    # Imported late so that --check-faults stays quick.
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import DTPHandler, FTPHandler
    from pyftpdlib.ioloop import RetryError
    from pyftpdlib.servers import FTPServer
    from timeit import default_timer as timer

    log = open(os.path.join(a.control_dir, "commands.log"), "a", buffering=1,
               encoding="utf-8")

    def event(text):
        log.write("# %s\n" % text)

    faults = Faults(os.path.join(a.control_dir, "faults.json"))
    down_until = [0.0]  # drop_data_after's "down": connections closed at once until then

    def faults_error(msg):
        event("FAULTS-ERROR " + msg)
        logging.error("invalid faults file: %s", msg)
    faults.on_error = faults_error

    class ScriptedDTP:
        """Applies drop/stall/throttle to one data connection."""
        _armed = False
        _plan = None
        _halted = False
        _paused = False

        def _arm(self):
            if self._armed:
                return
            self._armed = True
            cmd = self.cmd_channel.transfer_cmd
            plan = faults.data_plan(cmd)
            if plan is None:
                return
            self._cut, self._rate = plan
            self._plan = True
            self._moved = 0
            self._t0 = timer()
            if self._cut:
                key = self._cut["action"] + "_data_after"
                self._use = faults.used[key] - 1
            if self._cut:
                event("FAULT %s_data_after %d %s"
                      % (self._cut["action"], self._cut["bytes"], cmd))
            if self._rate:
                event("FAULT throttle %d %s" % (self._rate, cmd))

        def push(self, data):
            self._arm()
            if not self._endless(data):
                super().push(data)

        def push_with_producer(self, producer):
            self._arm()
            if not self._endless(producer):
                super().push_with_producer(producer)

        def _endless(self, data):
            cmd = self.cmd_channel.transfer_cmd
            rule = faults.rules.get("endless_data")
            if not rule or cmd not in rule["cmds"] or not faults.take("endless_data", rule["count"]):
                return False
            event("FAULT endless_data %s" % cmd)
            super().push_with_producer(Endless(data, rule["bytes"], cmd != "RETR"))
            return True

        def enable_receiving(self, type, cmd):
            self._arm()
            super().enable_receiving(type, cmd)

        def _allowance(self, want):
            n = want
            if self._cut:
                n = min(n, self._cut["bytes"] - self._moved)
            if self._rate:
                n = min(n, max(1, self._rate // 10))
            return n

        def _moved_bytes(self, n):
            self._moved += n
            if self._cut and self._moved >= self._cut["bytes"]:
                self._trip()
            elif self._rate:
                wait = self._moved / self._rate - (timer() - self._t0)
                if wait > 0:
                    self._paused = True
                    self.modify_ioloop_events(0)
                    self.call_later(wait, self._resume)

        def _resume(self):
            if not self._closed and not self._halted:
                self._paused = False
                self.modify_ioloop_events(self._wanted_io_events)

        def _trip(self):
            if self._halted:
                return
            self._halted = True
            # no I/O events at all: neither progress nor noticing the peer
            self.modify_ioloop_events(0)
            if self._cut["action"] == "drop":
                self.call_later(0, self._drop)

        def _drop(self):
            if self._closed:
                return
            replies = self._cut["replies"]
            reply = replies[min(getattr(self, "_use", 0), len(replies) - 1)]
            self._resp = (reply, logging.info) if reply and not self._cut["down"] else ()
            self._error = True  # TLS: no close_notify, the connection just goes
            self.transfer_finished = False
            path = getattr(self.file_obj, "name", None)
            if path and self._cut.get("replace") == "ends":
                self._new_version(path)
            self.close()
            if self._cut["down"]:
                down_until[0] = timer() + self._cut["down"]
                event("FAULT down %g" % self._cut["down"])
                self.cmd_channel.close()
            if path and self._cut.get("append") is not None:
                with open(path, "a", encoding="utf-8") as fh:
                    fh.write(self._cut["append"])
                event("FAULT append %s" % path)
            if path and self._cut.get("replace") in (True, "keep-time"):
                st = os.stat(path)
                with open(path, "r+b") as fh:
                    data = bytes(b ^ 0xFF for b in fh.read())
                    fh.seek(0)
                    fh.write(data)
                later = 0 if self._cut["replace"] == "keep-time" else 10
                os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + later * 10**9))
                event("FAULT replace %s" % path)
            if path and self._cut.get("remove"):
                try:
                    os.remove(path)
                    event("FAULT remove %s" % path)
                except OSError:
                    pass

        def _new_version(self, path):
            st = os.stat(path)
            ends = 65536
            with open(path, "rb") as fh:
                data = bytearray(fh.read())
            for i in list(range(min(ends, len(data)))) + list(range(max(0, len(data) - ends), len(data))):
                data[i] ^= 0x5A
            new = path + ".new"
            with open(new, "wb") as fh:
                fh.write(data)
            os.utime(new, ns=(st.st_atime_ns, st.st_mtime_ns + 10 * 10**9))
            os.replace(new, path)
            event("FAULT replace ends %s" % path)

        def close(self):
            if not getattr(self, "_logged_data", False):
                self._logged_data = True
                event("DATA %s sent=%d received=%d" % (self.cmd_channel.transfer_cmd,
                                                       self.tot_bytes_sent, self.tot_bytes_received))
            path = getattr(self.file_obj, "name", None) if self.receive else None
            super().close()
            self._other_writer(path)

        def _other_writer(self, path):
            rule = faults.rules.get("other_writer")
            if not path or not rule or self.cmd_channel.transfer_cmd not in rule["cmds"] \
                    or not os.path.isfile(path) or not faults.take("other_writer", rule["count"]):
                return
            with open(path, "r+b") as fh:
                data = fh.read()
                head = max(0, len(data) - rule["keep_tail"])
                fh.seek(0)
                fh.write(bytes(b ^ 0x5A for b in data[:head]))
            st = os.stat(path)
            os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 10 * 10**9))
            event("FAULT other_writer %s" % path)

        def send(self, data):
            if not self._plan:
                return super().send(data)
            if self._halted or self._paused:
                return 0
            n = self._allowance(len(data))
            if n <= 0:
                self._trip()
                return 0
            sent = super().send(data[:n])
            if sent:
                self._moved_bytes(sent)
            return sent

        def recv(self, buffer_size):
            if not self._plan or not self.receive:
                return super().recv(buffer_size)
            if self._halted or self._paused:
                raise RetryError
            n = self._allowance(buffer_size)
            if n <= 0:
                self._trip()
                raise RetryError
            chunk = super().recv(n)
            if chunk:
                self._moved_bytes(len(chunk))
            return chunk

    class PlainDTP(ScriptedDTP, DTPHandler):
        pass

    base = FTPHandler
    dtp = PlainDTP
    if a.cert:
        from pyftpdlib.handlers import TLS_DTPHandler, TLS_FTPHandler

        class EarlyHandshakeDTP(TLS_DTPHandler):
            # 1.5.7 drops a data connection that is readable before the transfer
            # command; libcurl starts the data-channel TLS handshake right away.
            def readable(self):
                if faults.rules.get("late_data_handshake") and not self._initialized \
                        and not self.receive:
                    return False  # the client's hello waits for the command
                return self._ssl_accepting or super().readable()

        class TlsDTP(ScriptedDTP, EarlyHandshakeDTP):
            pass

        base, dtp = TLS_FTPHandler, TlsDTP

    from pyftpdlib.filesystems import AbstractedFS, FilesystemError

    class ScriptedFS(AbstractedFS):
        def listdir(self, path):
            names = super().listdir(path)
            if faults.rules.get("list_dots"):
                names = [".", ".."] + list(names)
            return list(names) + faults.rules.get("list_names", [])

    # Sessions counted by max_logins: connected ones, and logged-in ones.
    connected, logged_in = set(), set()

    def over_limit(handler, where):
        rule = faults.rules.get("max_logins")
        if not rule or rule["at"] != where:
            return False
        live = (connected if where == "connect" else logged_in) - {handler}
        if len(live) < rule["limit"]:
            return False
        event("FAULT max_logins %d %s" % (rule["limit"], where))
        handler.respond(rule["reply"])
        handler.close_when_done()
        return True

    class Handler(base):
        dtp_handler = dtp
        abstracted_fs = ScriptedFS
        use_sendfile = False      # every byte goes through send() so faults can count
        auth_failed_timeout = 0.1  # a wrong password should not slow tests down
        transfer_cmd = None
        _nlst_arg = ""

        def handle(self):
            faults.refresh()
            event("CONNECT %s:%s" % (self.remote_ip, self.remote_port))
            if timer() < down_until[0]:
                event("FAULT down: connection closed")
                self.close()
                return
            if faults.error:
                self._refuse_invalid()
                return
            rule = faults.simple("greeting")
            if rule:
                greeting = rule["line"]
                event("FAULT greeting " + greeting)
                self.on_connect()
                self.respond(greeting)
                if not greeting.startswith("2"):
                    self.close_when_done()
                return
            if over_limit(self, "connect"):
                return
            connected.add(self)
            super().handle()

        def _refuse_invalid(self):
            self.respond("421 Invalid faults file: " + faults.error)
            self.close_when_done()

        def found_terminator(self):
            log.write(escape_line(b"".join(self._in_buffer)) + "\n")
            super().found_terminator()

        def pre_process_command(self, line, cmd, arg):
            faults.refresh()
            if faults.error:
                self._refuse_invalid()
                return
            if cmd in DIGESTS and not self._emulates("digests"):
                self.respond('500 Command "%s" not understood.' % cmd)
                return
            if cmd in DATA_CMDS:
                self.transfer_cmd = cmd
            if cmd in AIOFTP_MISSING and self._emulates("aioftp") and self.authenticated:
                event("FAULT emulate aioftp %s" % cmd)
                self._refuse_transfer("502 '%s' not implemented" % cmd.lower())
                return
            if cmd == "NLST":
                self._nlst_arg = arg
                if not arg and self._emulates("twisted"):
                    event("FAULT emulate twisted bare NLST")
                    self._refuse_transfer("500 Syntax error: NLST requires an argument.")
                    return
            rule = faults.reply_rule(cmd, arg)
            if rule is None:
                super().pre_process_command(line, cmd, arg)
            elif rule["delay"]:
                event("FAULT delay %g %s" % (rule["delay"], cmd))
                self.call_later(rule["delay"], self._apply_rule, rule, line, cmd, arg)
            else:
                self._apply_rule(rule, line, cmd, arg)

        def _emulates(self, server):
            return server in faults.rules.get("emulate", ())

        def _refuse_transfer(self, *lines):
            """Replies to a transfer command without running it."""
            self._shutdown_connecting_dtp()
            if self.data_channel is not None:
                self.data_channel.close()
            for reply in lines:
                self.respond(reply)

        _hidden = None  # (hidden path, name) of a hidden-stores upload under way

        def ftp_STOR(self, file, mode="w"):
            # ftp-srv and aioftp open the file only once the transfer has begun.
            refusal = None
            if self._emulates("ftp-srv") and not self.fs.isdir(os.path.dirname(file)):
                refusal = "550 ENOENT: no such file or directory, open '%s'" % file
            elif self._emulates("ftp-srv") and self.fs.isdir(file):
                refusal = "550 EISDIR: illegal operation on a directory, open '%s'" % file
            elif self._emulates("aioftp") and self.fs.isdir(file):
                refusal = "451 file system error"
            if refusal is None:
                if mode == "w" and self._emulates("hidden-stores"):
                    hidden = os.path.join(os.path.dirname(file), ".in.%s." % os.path.basename(file))
                    event("FAULT emulate hidden-stores STOR")
                    self._hidden = (hidden, file)
                    return super().ftp_STOR(hidden, mode)
                return super().ftp_STOR(file, mode)
            event("FAULT emulate STOR " + refusal[:3])
            self.respond("150 Opening data channel")
            # The file fails to open while the client sends (nothing is
            # read); the data connection goes, then the refusal comes.
            self.call_later(0.02, self._refuse_later, refusal)
            return None

        def _refuse_later(self, refusal):
            if self._closed:
                return
            self._refuse_transfer()
            self.call_later(0.02, self._respond_later, refusal, logging.info)

        def ftp_MLSD(self, path):
            if not self._emulates("aioftp") or not self.fs.isdir(path):
                return super().ftp_MLSD(path)
            try:
                names = sorted(self.run_as_current_user(self.fs.listdir, path))
            except (OSError, FilesystemError):
                return super().ftp_MLSD(path)
            lines = []
            for name in names:
                st = os.stat(os.path.join(path, name))
                kind = "dir" if os.path.isdir(os.path.join(path, name)) else "file"
                stamp = time.strftime("%Y%m%d%H%M%S", time.gmtime(st.st_mtime))
                lines.append("Size=%d;Create=%s;Modify=%s;Type=%s; %s\r\n" % (st.st_size, stamp, stamp, kind, name))
            self.push_dtp_data("".join(lines).encode("utf8", self.unicode_errors), cmd="MLSD")
            return path

        def ftp_APPE(self, file):
            if self._emulates("append-replaces") and not self._restart_position:
                event("FAULT emulate append-replaces APPE")
                return super().ftp_STOR(file, mode="w")
            return super().ftp_APPE(file)

        def on_file_received(self, file):
            short = faults.rules.get("store_short")
            if short:
                # Before the next command is read: the 226 is already out.
                size = os.path.getsize(file)
                os.truncate(file, max(0, size - short))
                event("FAULT store_short %d of %d" % (short, size))
            if self._hidden and self._hidden[0] == file:
                os.replace(file, self._hidden[1])
                self._hidden = None

        def on_incomplete_file_received(self, file):
            if self._hidden and self._hidden[0] == file:
                self._hidden = None
                try:
                    os.remove(file)
                except OSError:
                    pass

        def ftp_FEAT(self, line):
            if faults.rules.get("feat_lines"):
                event("FAULT feat_lines %d" % faults.rules["feat_lines"])
                filler = "".join(" XFILLER%d\r\n" % i for i in range(faults.rules["feat_lines"]))
                digests = "".join(" %s\r\n" % d for d in sorted(DIGESTS)) if self._emulates("digests") else ""
                self.push("211-Features supported:\r\n" + digests + filler)
                self.respond("211 End FEAT.")
                return
            if not self._emulates("digests"):
                return super().ftp_FEAT(line)
            self._extra_feats = sorted(set(self._extra_feats) | set(DIGESTS))
            try:
                return super().ftp_FEAT(line)
            finally:
                self._extra_feats = [f for f in self._extra_feats if f not in DIGESTS]

        def _digest(self, cmd, line):
            import hashlib
            import zlib
            parts = line.rsplit(" ", 2)
            start = end = None
            if len(parts) == 3 and parts[1].isdigit() and parts[2].isdigit():
                line, start, end = parts[0], int(parts[1]), int(parts[2])
            path = self.fs.ftp2fs(line)
            if not self.fs.validpath(path) or not os.path.isfile(path):
                self.respond("550 %s: No such file or directory" % line)
                return
            size = os.path.getsize(path)
            if start is None:
                start, end = 0, size
            if end > size or start > end:
                self.respond("501 %s: end exceeds file size" % cmd)
                return
            # In pieces: a bench runs it on files of a GiB.
            crc, h = 0, None if DIGESTS[cmd] == "crc32" else hashlib.new(DIGESTS[cmd])
            with open(path, "rb") as fh:
                fh.seek(start)
                left = end - start
                while left > 0:
                    piece = fh.read(min(left, 1 << 20))
                    if not piece:
                        break
                    left -= len(piece)
                    if h is None:
                        crc = zlib.crc32(piece, crc)
                    else:
                        h.update(piece)
            value = "%08X" % crc if h is None else h.hexdigest().upper()
            form = faults.rules.get("digest_form")
            if form is None:
                self.push("250-Computing %s digest\r\n" % cmd[1:])
                self.respond("250 " + value)
                return
            if form["strip_zeros"]:
                value = value.lstrip("0") or "0"
            if form["lower"]:
                value = value.lower()
            line = "%d %s%s" % (form["code"], form["before"], value)
            if form["overlong"]:
                line += " " + "x" * form["overlong"]
            event("FAULT digest_form %s" % line[:80])
            self.push("%d-Computing %s digest\r\n" % (form["code"], cmd[1:]))
            self.respond(line)

        def ftp_XSHA256(self, line):
            self._digest("XSHA256", line)

        def ftp_XSHA512(self, line):
            self._digest("XSHA512", line)

        def ftp_XSHA1(self, line):
            self._digest("XSHA1", line)

        def ftp_XMD5(self, line):
            self._digest("XMD5", line)

        def ftp_XCRC(self, line):
            self._digest("XCRC", line)

        def ftp_NLST(self, path):
            if not self.fs.isdir(path) or not (self._emulates("twisted") or self._emulates("inetutils")):
                return super().ftp_NLST(path)
            try:
                names = sorted(self.run_as_current_user(self.fs.listdir, path))
            except (OSError, FilesystemError):
                return super().ftp_NLST(path)
            if not names and self._emulates("inetutils"):
                event("FAULT emulate inetutils NLST")
                self._refuse_transfer("550 No files found.")
                return None
            if self._emulates("twisted") and self._nlst_arg:
                event("FAULT emulate twisted NLST")
                names = [self._nlst_arg.rstrip("/") + "/" + n for n in names]
            data = "".join(n + "\r\n" for n in names)
            self.push_dtp_data(data.encode("utf8", self.unicode_errors), cmd="NLST")
            return path

        def _apply_rule(self, rule, line, cmd, arg):
            if self._closed:
                return
            if rule["line"] is None:
                super().pre_process_command(line, cmd, arg)
                return
            event("FAULT reply %s -> %s" % (cmd, rule["line"]))
            if cmd in DATA_CMDS:
                # a refused transfer takes its data connection down, as real servers do
                self._shutdown_connecting_dtp()
                if self.data_channel is not None:
                    self.data_channel.close()
            elif cmd in ("USER", "PASS"):
                # a refused USER or PASS leaves nobody half logged in
                self.username = arg if cmd == "USER" and rule["line"][0] in "23" else ""
            self.respond(rule["line"])
            if rule["then"]:
                # Before any later command is answered, as a server that runs
                # one command at a time sends it.
                self.respond(rule["then"])
            if rule["close"]:
                self.close_when_done()

        def ftp_PASS(self, line):
            if not self.authenticated and self.username and over_limit(self, "login"):
                return
            if not self.authenticated and self.username and faults.simple("refuse_logins"):
                event("FAULT refuse_logins")
                event("LOGIN-FAILED " + self.username)
                self.username = ""
                self.respond("530 Login incorrect.")
                return
            super().ftp_PASS(line)

        def handle_auth_success(self, home, password, msg_login):
            super().handle_auth_success(home, password, msg_login)
            logged_in.add(self)
            event("LOGIN " + self.username)
            if faults.simple("close_after_login"):
                event("FAULT close_after_login")
                self.close_when_done()

        def on_login_failed(self, username, password):
            event("LOGIN-FAILED " + username)

        def on_disconnect(self):
            event("DISCONNECT")

        def close(self):
            connected.discard(self)
            logged_in.discard(self)
            super().close()

        def respond(self, resp, logfun=logging.debug):
            if resp.startswith("226") and self.transfer_cmd == "MLSD" and self._emulates("aioftp"):
                resp = "200 mlsd transfer done"
            if resp.startswith("226 Transfer complete") and self.transfer_cmd:
                rule = faults.end_reply(self.transfer_cmd)
                if rule and rule["close"]:
                    event("FAULT end_reply %s lost, closing" % self.transfer_cmd)
                    self.close_when_done()
                    return
                if rule:
                    resp = rule["line"] or resp
                    event("FAULT end_reply %s -> %s" % (self.transfer_cmd, resp))
                    if rule["delay"]:
                        event("FAULT delay %g end_reply" % rule["delay"])
                        self.call_later(rule["delay"], self._respond_later, resp, logfun)
                        return
            super().respond(resp, logfun)
            if resp.startswith("226") and self.transfer_cmd and faults.simple("close_after_transfer"):
                event("FAULT close_after_transfer")
                self.close_when_done()

        def _respond_later(self, resp, logfun):
            if not self._closed:
                super().respond(resp, logfun)

    if a.cert and a.seclevel is not None:
        from OpenSSL import SSL
        ctx = SSL.Context(Handler.ssl_protocol)
        ctx.set_cipher_list(b"DEFAULT:@SECLEVEL=%d" % a.seclevel)
        ctx.use_certificate_chain_file(a.cert)
        ctx.use_privatekey_file(a.cert)
        Handler.ssl_context = ctx
    if a.cert:
        Handler.certfile = a.cert
        Handler.tls_control_required = a.tls_required
        Handler.tls_data_required = a.tls_required

    # The checksum commands; answered only where "digests" is emulated.
    Handler.proto_cmds = dict(Handler.proto_cmds)
    for verb in DIGESTS:
        Handler.proto_cmds[verb] = dict(perm=None, auth=True, arg=True,
                                        help="Syntax: %s <SP> file-name [<SP> start <SP> end]" % verb)
    Handler.authorizer = DummyAuthorizer()
    Handler.authorizer.add_user(a.user, a.password, a.root, perm="elradfmwMT")
    server = FTPServer((a.address, a.port), Handler)
    print("READY %d" % server.socket.getsockname()[1], flush=True)
    # Nothing else may reach stdout: the reader may have closed the pipe.
    os.dup2(2, 1)
    server.serve_forever(handle_exit=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

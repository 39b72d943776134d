#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""aioftp's own server (Debian's python3-aioftp) on 127.0.0.1, for tests of what it answers.

  /usr/bin/python3 aioftp_ftpd.py --root DIR [--user test --password secret]

Prints "READY <port>" once it listens on a free port.
"""

import argparse
import asyncio
import pathlib

import aioftp


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    ap.add_argument("--user", default="test")
    ap.add_argument("--password", default="secret")
    a = ap.parse_args()
    user = aioftp.User(a.user, a.password, home_path="/", base_path=pathlib.Path(a.root),
                       permissions=[aioftp.Permission("/", readable=True, writable=True)])
    server = aioftp.Server([user])
    await server.start("127.0.0.1", 0)
    print("READY %d" % server.server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())

#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""A SOCKS5 proxy on 127.0.0.1 that cuts connections, for tests of cut transfers on real servers.

  /usr/bin/python3 cutting_proxy.py --cut-after BYTES [--count N]

Prints "READY <port>" once it listens. It takes the CONNECT of a client that
asks no authentication (libcurl's socks5h:// does so), to any address, and
relays both ways. The first N connections (default 1) on which the client has
sent more than BYTES are reset on both sides at that byte, as a network that
drops a connection does: the client's next send fails, the server's read
fails. Each cut is logged to stderr as "CUT <target port> <bytes>".
"""

import argparse
import asyncio
import socket
import struct
import sys


def reset(writer):
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    writer.transport.abort()


async def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cut-after", type=int, required=True)
    ap.add_argument("--count", type=int, default=1)
    a = ap.parse_args()
    cuts_left = [a.count]

    async def relay(reader, writer, limit, on_cut):
        moved = 0
        try:
            while True:
                want = 65536 if limit is None else max(1, min(65536, limit - moved))
                data = await reader.read(want)
                if not data:
                    break
                if limit is not None and moved + len(data) >= limit:
                    writer.write(data[:limit - moved])
                    await writer.drain()
                    if on_cut(limit):
                        return
                    writer.write(data[limit - moved:])
                    limit = None
                moved += len(data)
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        try:
            writer.write_eof()
        except (OSError, RuntimeError):
            pass

    async def handle(client_r, client_w):
        try:
            head = await client_r.readexactly(2)
            await client_r.readexactly(head[1])
            client_w.write(b"\x05\x00")
            req = await client_r.readexactly(4)
            if req[3] == 1:
                host = socket.inet_ntoa(await client_r.readexactly(4))
            elif req[3] == 3:
                host = (await client_r.readexactly((await client_r.readexactly(1))[0])).decode()
            else:
                host = socket.inet_ntop(socket.AF_INET6, await client_r.readexactly(16))
            port = struct.unpack("!H", await client_r.readexactly(2))[0]
            server_r, server_w = await asyncio.open_connection(host, port)
        except (OSError, asyncio.IncompleteReadError):
            client_w.close()
            return
        client_w.write(b"\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00")
        limit = a.cut_after if cuts_left[0] > 0 else None

        def on_cut(at):
            if cuts_left[0] <= 0:
                return False
            cuts_left[0] -= 1
            print("CUT %d %d" % (port, at), file=sys.stderr, flush=True)
            reset(client_w)
            reset(server_w)
            return True

        up = relay(client_r, server_w, limit, on_cut)
        down = relay(server_r, client_w, None, on_cut)
        await asyncio.gather(up, down)
        for w in (client_w, server_w):
            if not w.transport.is_closing():
                w.close()

    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    print("READY %d" % server.sockets[0].getsockname()[1], flush=True)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())

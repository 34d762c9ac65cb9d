#!/usr/bin/python3
"""Load for bench/tunnel_soak/run.sh: the local application and the visitors of one tunnel.

    soak.py app [PORT]                # serves on a loopback port (printed; several processes may share it)
    soak.py visitors PORT CONNS SECONDS OUT.json [busy]
    soak.py ping PORT SECONDS OUT.json

Each visitor connection runs bursts: it sends a header (bytes up, bytes down, two offsets), then
`up` bytes while the application sends `down` bytes back; each side checks every byte against a
shared pattern and the application confirms its check with one byte. Sizes are 64 KiB to 8 MiB,
pauses 0.8 to 1.3 s; a connection closes after 3 to 8 bursts and a new one takes its place, so CONNS
stay open until SECONDS have passed. With `busy`, each connection sends 8 MiB each way back to back
without pauses (saturated channels). `ping` sends a 24-byte ping every second on one more
connection and times its echo: how a small write fares beside the busy ones. Everything stops by
itself.
"""
import asyncio
import json
import random
import struct
import sys
import time

MAX = 8 << 20
OFFSETS = 16 << 20
# A burst of up to MAX bytes starting at any offset below OFFSETS reads the pattern without wrapping.
PATTERN = random.Random(7).randbytes(OFFSETS + MAX)
CHUNK = 256 << 10


def piece(off, at, n):
    return PATTERN[off + at:off + at + n]


async def send(w, off, n):
    at = 0
    while at < n:
        k = min(CHUNK, n - at)
        w.write(piece(off, at, k))
        await w.drain()
        at += k


async def check(r, off, n):
    at = 0
    while at < n:
        d = await r.read(min(CHUNK, n - at))
        if not d:
            raise ConnectionError("closed after %d of %d bytes" % (at, n))
        if d != piece(off, at, len(d)):
            raise ValueError("byte mismatch within [%d, %d)" % (at, at + len(d)))
        at += len(d)


async def app_conn(r, w):
    try:
        while True:
            h = await r.readexactly(24)
            up, down, uoff, doff = struct.unpack("!IIII", h[:16])
            if h[16:] == b"PINGPING":
                w.write(h)
                await w.drain()
                continue
            await asyncio.gather(check(r, uoff, up), send(w, doff, down))
            w.write(b"K")
            await w.drain()
    except (asyncio.IncompleteReadError, ConnectionError, ValueError, OSError):
        pass
    finally:
        w.close()


async def app(port):
    srv = await asyncio.start_server(app_conn, "127.0.0.1", port, limit=CHUNK, reuse_port=True)
    print(srv.sockets[0].getsockname()[1], flush=True)
    async with srv:
        await srv.serve_forever()


class Stats:
    def __init__(self):
        self.opened = self.exact = self.failed = 0
        self.bursts = 0
        self.up = self.down = 0
        self.errors = {}
        self.pings = []


async def visitor(port, end, rnd, st, busy):
    st.opened += 1
    try:
        r, w = await asyncio.open_connection("127.0.0.1", port, limit=CHUNK)
    except OSError as e:
        st.failed += 1
        st.errors[type(e).__name__] = st.errors.get(type(e).__name__, 0) + 1
        return
    try:
        for _ in range(rnd.randint(3, 8)):
            if time.monotonic() >= end:
                break
            up, down = (MAX, MAX) if busy else (rnd.randint(64 << 10, MAX), rnd.randint(64 << 10, MAX))
            uoff, doff = rnd.randrange(OFFSETS), rnd.randrange(OFFSETS)
            w.write(struct.pack("!IIII", up, down, uoff, doff) + b"burst...")
            await asyncio.gather(check(r, doff, down), send(w, uoff, up))
            if await r.readexactly(1) != b"K":
                raise ValueError("no confirmation")
            st.bursts += 1
            st.up += up
            st.down += down
            if not busy:
                await asyncio.sleep(rnd.uniform(0.8, 1.3))
        st.exact += 1
    except Exception as e:  # noqa: BLE001 - counted by kind
        st.failed += 1
        k = "%s: %s" % (type(e).__name__, str(e)[:60])
        st.errors[k] = st.errors.get(k, 0) + 1
    finally:
        w.close()


async def ping(port, seconds, out):
    st = Stats()
    end = time.monotonic() + seconds
    r, w = await asyncio.open_connection("127.0.0.1", port)
    while time.monotonic() < end:
        t0 = time.monotonic()
        w.write(struct.pack("!IIII", 0, 0, 0, 0) + b"PINGPING")
        await w.drain()
        await r.readexactly(24)
        st.pings.append(time.monotonic() - t0)
        await asyncio.sleep(1)
    w.close()
    p = sorted(st.pings)
    q = lambda f: round(p[min(len(p) - 1, int(f * len(p)))] * 1000, 1)  # noqa: E731
    json.dump({"n": len(p), "p50": q(0.5), "p99": q(0.99), "max": q(1.0)}, open(out, "w"))


async def visitors(port, conns, seconds, out, busy):
    st = Stats()
    end = time.monotonic() + seconds
    rnd = random.Random(port)

    async def slot(i):
        while time.monotonic() < end:
            await visitor(port, end, random.Random(rnd.random()), st, busy)

    # Bounded: each slot ends once SECONDS have passed and its connection finished its burst.
    await asyncio.wait_for(asyncio.gather(*(slot(i) for i in range(conns))), seconds + 300)
    json.dump({"opened": st.opened, "exact": st.exact, "failed": st.failed, "bursts": st.bursts,
               "up": st.up, "down": st.down, "errors": st.errors}, open(out, "w"))


if __name__ == "__main__":
    if sys.argv[1:2] == ["app"]:
        asyncio.run(app(int(sys.argv[2]) if len(sys.argv) > 2 else 0))
    elif sys.argv[1:2] == ["ping"]:
        asyncio.run(ping(int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]))
    elif sys.argv[1:2] == ["visitors"]:
        asyncio.run(visitors(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), sys.argv[5], sys.argv[6:7] == ["busy"]))
    else:
        sys.exit(__doc__)

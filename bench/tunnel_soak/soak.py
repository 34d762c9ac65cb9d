#!/usr/bin/python3
"""Load for bench/tunnel_soak/run.sh: the local application and the visitors of one tunnel.

    soak.py app PORT LOG              # serves on a loopback port (0: any; printed; several processes may
                                      # share it), noting each connection it gave up on in LOG
    soak.py visitors PORT CONNS SECONDS OUT.json [busy]
    soak.py ping PORT SECONDS OUT.json

Each visitor connection runs bursts: it sends a header (bytes up, bytes down, two offsets), then
`up` bytes while the application sends `down` bytes back; each side checks every byte against a
shared pattern and the application confirms its check with one byte. Sizes are 64 KiB to 8 MiB,
pauses 0.8 to 1.3 s; a connection closes after 3 to 30 bursts and a new one takes its place, so CONNS
stay open until SECONDS have passed. With `busy`, each connection sends 8 MiB each way back to back
without pauses (saturated channels). `ping` sends a 24-byte ping every second on one more
connection and times its echo: how a small write fares beside the busy ones. Everything stops by
itself.

Every socket of both sides gives up after STALL seconds without progress (a read that gets nothing,
a write the peer does not take). A visitor connection ends as one of: exact (every burst checked),
stalled (it or the application side gave up waiting), cut (closed or reset before its end) or
wrong (a byte differs, or the confirmation is missing). A stall the application gave up on first
shows at the visitor as cut; LOG counts those.
"""
import asyncio
import json
import random
import struct
import sys
import time

STALL = 60  # seconds a socket waits for progress before it gives up
MAX = 8 << 20
OFFSETS = 16 << 20
# A burst of up to MAX bytes starting at any offset below OFFSETS reads the pattern without wrapping.
PATTERN = random.Random(7).randbytes(OFFSETS + MAX)
CHUNK = 256 << 10


def piece(off, at, n):
    return PATTERN[off + at:off + at + n]


class Stalled(Exception):
    pass


class Wrong(Exception):
    pass


async def progress(aw):
    try:
        return await asyncio.wait_for(aw, STALL)
    except asyncio.TimeoutError:
        raise Stalled("no progress for %d s" % STALL) from None


async def both(*aws):
    """Both at once; when one fails the other is stopped too."""
    tasks = [asyncio.ensure_future(a) for a in aws]
    try:
        await asyncio.gather(*tasks)
    finally:
        for t in tasks:
            t.cancel()


async def send(w, off, n, moved=None):
    at = 0
    while at < n:
        k = min(CHUNK, n - at)
        w.write(piece(off, at, k))
        await progress(w.drain())
        at += k
        if moved is not None:
            moved[0] += k


async def check(r, off, n, moved=None):
    at = 0
    while at < n:
        d = await progress(r.read(min(CHUNK, n - at)))
        if not d:
            raise ConnectionError("closed after %d of %d bytes" % (at, n))
        if d != piece(off, at, len(d)):
            raise Wrong("byte mismatch within [%d, %d)" % (at, at + len(d)))
        at += len(d)
        if moved is not None:
            moved[1] += len(d)


async def app_conn(r, w, log):
    try:
        while True:
            h = await r.readexactly(24)  # an idle visitor between bursts: no limit here
            up, down, uoff, doff = struct.unpack("!IIII", h[:16])
            if h[16:] == b"PINGPING":
                w.write(h)
                await progress(w.drain())
                continue
            await both(check(r, uoff, up), send(w, doff, down))
            w.write(b"K")
            await progress(w.drain())
    except Stalled:
        with open(log, "a") as f:
            f.write("stalled\n")
    except (asyncio.IncompleteReadError, ConnectionError, Wrong, OSError):
        pass
    finally:
        w.close()


async def app(port, log):
    srv = await asyncio.start_server(lambda r, w: app_conn(r, w, log), "127.0.0.1", port, limit=CHUNK,
                                     reuse_port=True)
    print(srv.sockets[0].getsockname()[1], flush=True)
    async with srv:
        await srv.serve_forever()


class Stats:
    def __init__(self):
        self.opened = self.exact = self.stalled = self.cut = self.wrong = 0
        self.bursts = 0
        self.moved = [0, 0]  # bytes up (taken by the socket), down (checked), finished bursts or not
        self.errors = {}
        self.pings = []

    def end(self, kind, e=None):
        setattr(self, kind, getattr(self, kind) + 1)
        if e is not None:
            k = "%s: %s" % (type(e).__name__, str(e)[:60])
            self.errors[k] = self.errors.get(k, 0) + 1


async def visitor(port, end, rnd, st, busy):
    st.opened += 1
    try:
        r, w = await progress(asyncio.open_connection("127.0.0.1", port, limit=CHUNK))
    except Stalled as e:
        st.end("stalled", e)
        return
    except OSError as e:
        st.end("cut", e)
        return
    try:
        for _ in range(rnd.randint(3, 30)):
            if time.monotonic() >= end:
                break
            up, down = (MAX, MAX) if busy else (rnd.randint(64 << 10, MAX), rnd.randint(64 << 10, MAX))
            uoff, doff = rnd.randrange(OFFSETS), rnd.randrange(OFFSETS)
            w.write(struct.pack("!IIII", up, down, uoff, doff) + b"burst...")
            await both(check(r, doff, down, st.moved), send(w, uoff, up, st.moved))
            if await progress(r.readexactly(1)) != b"K":
                raise Wrong("no confirmation")
            st.bursts += 1
            if not busy:
                await asyncio.sleep(rnd.uniform(0.8, 1.3))
        st.end("exact")
    except Stalled as e:
        st.end("stalled", e)
    except Wrong as e:
        st.end("wrong", e)
    except (asyncio.IncompleteReadError, ConnectionError, OSError) as e:
        st.end("cut", e)
    finally:
        w.close()


async def ping(port, seconds, out):
    st = Stats()
    end = time.monotonic() + seconds
    stalled = False
    r, w = await progress(asyncio.open_connection("127.0.0.1", port))
    try:
        while time.monotonic() < end:
            t0 = time.monotonic()
            w.write(struct.pack("!IIII", 0, 0, 0, 0) + b"PINGPING")
            await progress(w.drain())
            await progress(r.readexactly(24))
            st.pings.append(time.monotonic() - t0)
            await asyncio.sleep(1)
    except Stalled:
        stalled = True
    w.close()
    p = sorted(st.pings) or [float("nan")]
    q = lambda f: round(p[min(len(p) - 1, int(f * len(p)))] * 1000, 1)  # noqa: E731
    json.dump({"n": len(st.pings), "p50": q(0.5), "p99": q(0.99), "max": q(1.0), "stalled": stalled}, open(out, "w"))


async def visitors(port, conns, seconds, out, busy):
    st = Stats()
    end = time.monotonic() + seconds
    rnd = random.Random(port)

    async def slot(i):
        while time.monotonic() < end:
            await visitor(port, end, random.Random(rnd.random()), st, busy)

    # Bounded: each slot ends once SECONDS have passed and its connection finished its burst, which
    # makes progress or gives up within STALL at every step.
    await asyncio.gather(*(slot(i) for i in range(conns)))
    json.dump({"opened": st.opened, "exact": st.exact, "stalled": st.stalled, "cut": st.cut, "wrong": st.wrong,
               "bursts": st.bursts, "up": st.moved[0], "down": st.moved[1], "errors": st.errors}, open(out, "w"))


if __name__ == "__main__":
    if sys.argv[1:2] == ["app"]:
        asyncio.run(app(int(sys.argv[2]), sys.argv[3]))
    elif sys.argv[1:2] == ["ping"]:
        asyncio.run(ping(int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]))
    elif sys.argv[1:2] == ["visitors"]:
        asyncio.run(visitors(int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), sys.argv[5], sys.argv[6:7] == ["busy"]))
    else:
        sys.exit(__doc__)

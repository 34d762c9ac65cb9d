#!/usr/bin/python3
"""A stand-in tunnel node for tests only (loopback, random port), on paramiko.

    from node import FakeNode
    with FakeNode(token="one-time-token") as node:
        node.address                      # "127.0.0.1:PORT"
        node.host_key_line                # authorized-keys line of its host key
        node.connect_answer(svc.fixtures["connect"])   # point the stand-in service's answer here
        node.wait_forward()               # the public port the client's forward listens on
        node.server_info = {"host_url": "https://x"}   # or None to refuse "server-info"
        node.server_info = {"host_url": "tcp://127.0.0.1:{port}"}   # the forward's own port
        node.answer_keepalive = False     # stop answering "keepalive@kivo"
        node.keepalive_delay = 20         # answer it only this many seconds later ("keepalive answered late");
                                          # meanwhile the session's data flows as usual
        node.stop_reading = True          # at the next "keepalive@kivo" stop reading that session's socket
                                          # ("stopped reading") while still sending (an IGNORE every 0.5 s)
        node.forward_window = 64 << 20    # the receive window of the channels it opens (None: paramiko's)
        node.terminate("suspended"); node.expiring(300); node.global_request("weird@x")
        node.audit([("on-query", {...}), ...]); node.drop(); node.stall = True
        node.hold_server_info(); node.release_server_info()   # keep the session short of ready

Every forwarded TCP connection accepted on the forward's port becomes a "forwarded-tcpip" channel
to the client. `node.log` lists what the node saw ("auth ok", "global keepalive@kivo", ...).

Standalone, to try kivo on one machine: `node.py --standalone [--port N] [--forward-port M]` runs
the stand-in service (service.py) on port N with its connect answer pointing at this node, and
answers "server-info" with http://127.0.0.1:M, the loopback port the tunnel's forward listens on,
so the "Forwarding" address works with curl. It prints the addresses and serves until SIGINT or
SIGTERM.
"""
import os
import signal
import sys
import json
import select
import socket
import threading
import time

import paramiko
from paramiko.common import (cMSG_CHANNEL_REQUEST, cMSG_GLOBAL_REQUEST, cMSG_REQUEST_FAILURE,
                             cMSG_REQUEST_SUCCESS, MSG_CHANNEL_OPEN_SUCCESS, MSG_GLOBAL_REQUEST)
from paramiko.message import Message


class _Server(paramiko.ServerInterface):
    def __init__(self, node):
        self.node = node

    def get_allowed_auths(self, username):
        return "password"

    def check_auth_password(self, username, password):
        ok = username == "kivo" and password == self.node.token
        self.node._note("auth ok" if ok else f"auth failed {username}")
        return paramiko.AUTH_SUCCESSFUL if ok else paramiko.AUTH_FAILED

    def check_channel_request(self, kind, chanid):
        return paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED


class _Transport(paramiko.Transport):
    """Global requests are answered by the node itself: replies carry raw payloads."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self._claim_lock = threading.Lock()
        self._unclaimed = {}  # channel id -> closed by the client, of confirmed channels not yet returned

    def _node_global_request(self, m):
        kind = m.get_text()
        want_reply = m.get_boolean()
        rest = m.get_remainder()
        self.node._on_global(self, kind, want_reply, rest)

    # paramiko's open_channel looks its channel up by id only once its thread wakes to the
    # confirmation; a client that confirms, answers and closes at once (a 502 when its local server
    # cannot be reached) has had the channel unlinked by then, and the answer never reached the
    # visitor. A confirmed channel stays linked until its opener holds it.
    def _node_open_success(self, m):
        chanid = m.get_int()
        m.rewind()
        with self._claim_lock:
            self._unclaimed[chanid] = False  # before the opener can wake
        paramiko.Transport._parse_channel_open_success(self, m)

    _handler_table = dict(paramiko.Transport._handler_table)
    _handler_table[MSG_GLOBAL_REQUEST] = _node_global_request
    _handler_table[MSG_CHANNEL_OPEN_SUCCESS] = _node_open_success

    def _unlink_channel(self, chanid):
        with self._claim_lock:
            if chanid in self._unclaimed:
                self._unclaimed[chanid] = True  # closed: unlinked once claimed
                return
        super()._unlink_channel(chanid)

    def open_channel(self, *args, **kwargs):
        ch = super().open_channel(*args, **kwargs)
        with self._claim_lock:
            closed = self._unclaimed.pop(ch.chanid, False)
        if closed:
            super()._unlink_channel(ch.chanid)
        return ch


class FakeNode:
    def __init__(self, token="one-time-token"):
        self.token = token
        self.key = paramiko.ECDSAKey.generate()
        self.host_key_line = f"{self.key.get_name()} {self.key.get_base64()}"
        self.server_info = {"host_url": ""}
        self.answer_keepalive = True
        self.keepalive_delay = 0
        self.stop_reading = False
        self.forward_window = None
        self._released = threading.Event()  # ends every wait of a node that stopped reading
        self.stall = False
        # Some nodes name the requested port (0) in forwarded-tcpip channels instead of the bound one.
        self.name_requested_port = False
        # The loopback port a remote forward listens on instead of the requested one (0: as requested).
        self.forward_port = 0
        # Open unless held: "server-info" waits for it, so the forward exists but the client is not ready.
        self._server_info_gate = threading.Event()
        self._server_info_gate.set()
        self.log = []
        self.transports = []
        self.forwards = {}            # transport -> (listening socket, address, port)
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        self._sock = socket.socket()
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(16)
        self.port = self._sock.getsockname()[1]
        self.address = f"127.0.0.1:{self.port}"
        self._closing = False
        self._stalled = []

    # -- lifecycle
    def start(self):
        threading.Thread(target=self._accept_loop, daemon=True).start()
        return self

    def stop(self):
        self._closing = True
        self._released.set()
        self._server_info_gate.set()
        self._sock.close()
        for t in list(self.transports):
            t.close()
        for s in self._stalled:
            s.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def connect_answer(self, answer):
        answer["address"] = self.address
        answer["token"] = self.token
        answer["host_keys"] = [{"id": 1, "node_id": 1, "algorithm": self.key.get_name(),
                                "key": self.host_key_line, "created_at": "2025-01-01T00:00:00Z"}]
        return answer

    def _note(self, text):
        with self._cond:
            self.log.append(text)
            self._cond.notify_all()

    def wait_log(self, pred, timeout=60):
        """Waits until some entry of the log satisfies pred (a text or a function)."""
        f = pred if callable(pred) else (lambda s: s == pred)
        with self._cond:
            end = time.monotonic() + timeout
            while not any(f(s) for s in self.log):
                left = end - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"node never saw {pred!r}; log: {self.log}")
                self._cond.wait(left)

    def count(self, text):
        with self._lock:
            return sum(1 for s in self.log if s == text)

    # -- connections
    def _accept_loop(self):
        while not self._closing:
            try:
                s, _ = self._sock.accept()
            except OSError:
                return
            if self.stall:
                self._stalled.append(s)
                self._note("stalled connection")
                continue
            threading.Thread(target=self._serve, args=(s,), daemon=True).start()

    def _serve(self, s):
        t = _Transport(s)
        t.node = self
        t.add_server_key(self.key)
        try:
            t.start_server(server=_Server(self))
        except Exception as e:  # the client went away during the handshake
            self._note(f"handshake failed {e}")
            return
        with self._lock:
            self.transports.append(t)
        self._note("connected")

    def current(self):
        with self._lock:
            live = [t for t in self.transports if t.is_active()]
        return live[-1] if live else None

    def _reply(self, t, ok, payload=b""):
        m = Message()
        m.add_byte(cMSG_REQUEST_SUCCESS if ok else cMSG_REQUEST_FAILURE)
        if ok and payload:
            m.add_bytes(payload)
        t._send_user_message(m)

    def _on_global(self, t, kind, want_reply, rest):
        self._note(f"global {kind}")
        if kind == "tcpip-forward":
            m = Message(rest)
            addr = m.get_text()
            port = m.get_int()
            ls = socket.socket()
            ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            ls.bind(("127.0.0.1", self.forward_port or port))
            ls.listen(64)
            real = ls.getsockname()[1]
            with self._cond:
                self.forwards[t] = (ls, addr, real)
                self._cond.notify_all()
            named = port if self.name_requested_port else real
            threading.Thread(target=self._forward_loop, args=(t, ls, addr, named), daemon=True).start()
            if want_reply:
                pm = Message()
                pm.add_int(real)
                self._reply(t, True, pm.asbytes() if port == 0 else b"")
            return
        if kind == "cancel-tcpip-forward":
            with self._lock:
                f = self.forwards.pop(t, None)
            if f:
                f[0].close()
            if want_reply:
                self._reply(t, True)
            return
        if kind == "server-info":
            self._note("server-info " + rest.decode("utf-8", "replace"))
            if want_reply and self._server_info_gate.is_set():
                self._answer_server_info(t)
            elif want_reply:
                # Held: answered from its own thread, since this one carries every message of the session.
                threading.Thread(target=self._answer_server_info, args=(t,), daemon=True).start()
            return
        if kind == "keepalive@kivo":
            if self.stop_reading:
                self.stop_reading = False  # this session only: the next one is served as usual
                self._stop_reading(t)
                return
            if self.answer_keepalive and want_reply:
                if self.keepalive_delay:
                    # Replies go out in request order: nothing else may want one meanwhile.
                    late = threading.Timer(self.keepalive_delay, self._late_keepalive_reply, args=(t,))
                    late.daemon = True
                    late.start()
                else:
                    self._reply(t, False)  # any reply counts
            return
        if want_reply:
            self._reply(t, False)

    def _stop_reading(self, t):
        """Holds the transport's own thread (the one reading the socket) until the node stops,
        while another thread keeps sending."""
        def chatter():
            while t.is_active() and not self._released.wait(0.5):
                try:
                    t.send_ignore(16)
                except Exception:  # the client went away
                    return
        threading.Thread(target=chatter, daemon=True).start()
        self._note("stopped reading")
        self._released.wait()

    def _late_keepalive_reply(self, t):
        if t.is_active():
            self._reply(t, False)
            self._note("keepalive answered late")

    def hold_server_info(self):
        self._server_info_gate.clear()

    def release_server_info(self):
        self._server_info_gate.set()

    def _answer_server_info(self, t):
        self._server_info_gate.wait()
        if self.server_info is None:
            self._reply(t, False)
        else:
            self._reply(t, True, json.dumps(self._server_info_for(t)).encode())

    def _server_info_for(self, t):
        """server_info with "{port}" in host_url replaced by the public port of t's forward."""
        info = dict(self.server_info)
        url = info.get("host_url")
        if isinstance(url, str) and "{port}" in url:
            with self._lock:
                f = self.forwards.get(t)
            info["host_url"] = url.replace("{port}", str(f[2] if f else 0))
        return info

    def wait_forward(self, timeout=60, after=None):
        """The public port of the newest forward (of a transport other than `after`)."""
        end = time.monotonic() + timeout
        with self._cond:
            while True:
                live = [(t, f) for t, f in self.forwards.items() if t.is_active() and t is not after]
                if live:
                    return live[-1][1][2]
                left = end - time.monotonic()
                if left <= 0:
                    raise TimeoutError("no forward")
                self._cond.wait(left)

    def forward_transport(self):
        with self._lock:
            live = [t for t in self.forwards if t.is_active()]
        return live[-1] if live else None

    def _forward_loop(self, t, ls, addr, port):
        while True:
            try:
                c, peer = ls.accept()
            except OSError:
                return
            threading.Thread(target=self._forward_one, args=(t, c, peer, addr, port), daemon=True).start()

    def _forward_one(self, t, c, peer, addr, port):
        try:
            ch = t.open_channel("forwarded-tcpip", (addr, port), peer, window_size=self.forward_window)
        except Exception as e:
            self._note(f"forward open failed {e}")
            c.close()
            return
        _pump(c, ch)

    # -- commands towards the client
    def _send_global(self, kind, payload, want_reply=True, timeout=10):
        t = self.forward_transport() or self.current()
        t.completion_event = threading.Event()
        m = Message()
        m.add_byte(cMSG_GLOBAL_REQUEST)
        m.add_string(kind)
        m.add_boolean(want_reply)
        if payload:
            m.add_bytes(payload)
        t._send_user_message(m)
        if not want_reply:
            return None
        t.completion_event.wait(timeout)
        if not t.completion_event.is_set():
            raise TimeoutError(f"no reply to {kind}")
        return t.global_response is not None

    def terminate(self, reason):
        return self._send_global("tunnel-terminate@kivo", json.dumps({"reason": reason}).encode())

    def expiring(self, seconds):
        return self._send_global("session-expiring@kivo", json.dumps({"expires_in": seconds}).encode())

    def global_request(self, kind, payload=b""):
        return self._send_global(kind, payload)

    def audit(self, events):
        """Opens one "audit" channel and sends each (kind, event dict or raw bytes) as a request."""
        t = self.forward_transport() or self.current()
        ch = t.open_channel("audit")
        for kind, ev in events:
            m = Message()
            m.add_byte(cMSG_CHANNEL_REQUEST)
            m.add_int(ch.remote_chanid)
            m.add_string(kind)
            m.add_boolean(False)
            m.add_bytes(ev if isinstance(ev, bytes) else json.dumps(ev).encode())
            t._send_user_message(m)
        return ch

    def drop(self):
        """Closes every SSH connection and forward at once."""
        with self._lock:
            ts = list(self.transports)
            fs = list(self.forwards.values())
            self.forwards.clear()
        for f in fs:
            f[0].close()
        for t in ts:
            t.close()


def _pump(sock, ch):
    """Copies both ways until either side ends."""
    try:
        while True:
            r, _, _ = select.select([sock, ch], [], [], 1.0)
            if sock in r:
                data = sock.recv(65536)
                if not data:
                    break
                try:
                    ch.sendall(data)
                except OSError:
                    # The client closed the channel before reading (a 502 when its local server
                    # cannot be reached): what it sent is still in the channel, for the visitor.
                    while data := ch.recv(65536):
                        sock.sendall(data)
                    break
            if ch in r:
                data = ch.recv(65536)
                if not data:
                    break
                sock.sendall(data)
    except Exception:
        pass
    finally:
        try:
            ch.close()  # raises EOFError when kivo has already ended the session
        except (EOFError, OSError):
            pass
        sock.close()


def standalone(argv):
    import argparse

    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from service import FakeService

    p = argparse.ArgumentParser(prog="node.py --standalone")
    p.add_argument("--standalone", action="store_true")
    p.add_argument("--port", type=int, default=0, help="port of the stand-in service (0: any)")
    p.add_argument("--forward-port", type=int, default=0, help="port visitors reach the tunnel on (0: any)")
    args = p.parse_args(argv)

    done = threading.Event()
    for s in (signal.SIGINT, signal.SIGTERM):
        signal.signal(s, lambda *_: done.set())
    node = FakeNode().start()
    node.forward_port = args.forward_port
    node.server_info = {"host_url": "http://127.0.0.1:{port}"}
    svc = FakeService(port=args.port).start()
    node.connect_answer(svc.fixtures["connect"])
    print(f"KIVO_ADDR={svc.url}", flush=True)
    print(f"KIVO_ANALYTICS_ADDR={svc.url}", flush=True)
    where = f"http://127.0.0.1:{args.forward_port}" if args.forward_port else "the Forwarding address kivo logs"
    print(f"Visitors reach the tunnel at {where}", flush=True)
    try:
        while not done.wait(1):
            pass
    finally:
        svc.stop()
        node.stop()


if __name__ == "__main__":
    if "--standalone" not in sys.argv[1:]:
        sys.exit("usage: node.py --standalone [--port N] [--forward-port M]")
    standalone(sys.argv[1:])

"""A command for `kivo run` and `kivo detect` to watch. It listens on:
  http   an HTTP server on 0.0.0.0
  silent a listener on 127.0.0.1 that accepts and never answers
  v6     an HTTP server on :: (both stacks)
  pair   an HTTP server on one port of both 127.0.0.1 and 127.0.0.2
  child  a silent listener in a direct child process
  late   (when LATE_SECONDS is set) a silent listener opened that many seconds after the start
and writes the ports to $OUT/ports.json once the first five are open. Each SIGTERM received is
recorded as $OUT/term-<role>-<pid> holding the time (parent and child alike)."""
import http.server
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

OUT = os.environ["OUT"]


def record_term(role):
    def handler(signo, frame):
        with open(os.path.join(OUT, f"term-{role}-{os.getpid()}"), "w") as f:
            f.write(repr(time.time()))
        os._exit(0)

    signal.signal(signal.SIGTERM, handler)


def silent(host, family=socket.AF_INET, port=0):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    s.listen(16)
    held = []

    def accept():
        while True:
            c, _ = s.accept()
            held.append(c)  # never answered, never closed

    threading.Thread(target=accept, daemon=True).start()
    return s


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class V6Server(http.server.ThreadingHTTPServer):
    address_family = socket.AF_INET6

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


def serve(server):
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "child":
        record_term("child")
        s = silent("127.0.0.1")
        with open(os.path.join(OUT, "child-port"), "w") as f:
            f.write(str(s.getsockname()[1]))
        # A command that signals only its direct child leaves this one behind: it goes once its
        # parent has been gone for a while (long after any test looks at it), not at the run's end.
        parent, orphaned = os.getppid(), None
        while True:
            time.sleep(1)
            if os.getppid() != parent:
                orphaned = orphaned or time.monotonic()
                if time.monotonic() - orphaned > 30:
                    os._exit(0)
    record_term("parent")
    ports = {}
    ports["http"] = serve(http.server.ThreadingHTTPServer(("0.0.0.0", 0), Quiet))
    ports["silent"] = silent("127.0.0.1").getsockname()[1]
    ports["v6"] = serve(V6Server(("::", 0), Quiet))
    first = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
    ports["pair"] = serve(first)
    second = http.server.ThreadingHTTPServer(("127.0.0.2", ports["pair"]), Quiet)
    serve(second)
    child = subprocess.Popen([sys.executable, __file__, "child"])
    path = os.path.join(OUT, "child-port")
    while not os.path.exists(path):
        time.sleep(0.05)
    time.sleep(0.05)
    ports["child"] = int(open(path).read())
    ports["child_pid"] = child.pid
    with open(os.path.join(OUT, "ports.json.tmp"), "w") as f:
        json.dump(ports, f)
    os.rename(os.path.join(OUT, "ports.json.tmp"), os.path.join(OUT, "ports.json"))
    keep = [first, second]
    late = float(os.environ.get("LATE_SECONDS", "0"))
    if late > 0:
        time.sleep(late)
        keep.append(silent("127.0.0.1"))
        with open(os.path.join(OUT, "late-port"), "w") as f:
            f.write(str(keep[-1].getsockname()[1]))
    while True:
        time.sleep(1)


if __name__ == "__main__":
    main()

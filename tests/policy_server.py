#!/usr/bin/python3
"""Loopback HTTP server that serves policy documents for the policy-download tests.

Prints its port on the first line of standard output and runs until standard input closes. With a
certificate and key file as arguments it serves HTTPS.

Paths:
  /yaml                 a YAML policy with one rule
  /json                 the same policy as JSON
  /tunnels              a document with a key other than `rules`
  /blank                white space only
  /size/N               a valid YAML document of exactly N bytes (padded with a comment)
  /bomb                 a small policy whose nested aliases would expand to 9^9 nodes
  /status/N             an answer with status N
  /redirect/N           N redirects (relative Location), then /yaml
  /redirect-to?url=U    one redirect to U
"""
import http.server
import sys
import threading
import urllib.parse

YAML_DOC = b"rules:\n  - name: deny-all\n    expressions:\n      - req.Method == 'POST'\n    actions:\n      - type: deny\n"
JSON_DOC = b'{"rules": [{"name": "deny-all", "expressions": ["req.Method == \'POST\'"], "actions": [{"type": "deny"}]}]}'


def bomb_doc():
    lines = ["rules:", "  - actions:", "      - type: custom_response", "        config:", "          statusCode: 200",
             '          a: &a ["lol","lol","lol","lol","lol","lol","lol","lol","lol"]']
    for prev, name in zip("abcdefgh", "bcdefghi"):
        lines.append(f"          {name}: &{name} [" + ",".join([f"*{prev}"] * 9) + "]")
    return ("\n".join(lines) + "\n").encode()


def sized_doc(n):
    head = b"rules: []\n#"
    if n < len(head):
        raise ValueError("too small")
    return head + b"x" * (n - len(head))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, status, body, ctype="application/yaml"):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def redirect(self, location):
        self.send_response(302)
        self.send_header("Location", location)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.strip("/").split("/")
        if url.path == "/yaml":
            self.send_body(200, YAML_DOC)
        elif url.path == "/json":
            self.send_body(200, JSON_DOC, "application/json")
        elif url.path == "/tunnels":
            self.send_body(200, b"rules: []\ntunnels:\n  web:\n    commandLine: http 80\n")
        elif url.path == "/bomb":
            self.send_body(200, bomb_doc())
        elif url.path == "/blank":
            self.send_body(200, b"  \n\n\t \n")
        elif parts[0] == "size" and len(parts) == 2:
            self.send_body(200, sized_doc(int(parts[1])))
        elif parts[0] == "status" and len(parts) == 2:
            self.send_body(int(parts[1]), b"no")
        elif parts[0] == "redirect" and len(parts) == 2:
            n = int(parts[1])
            self.redirect("/yaml" if n <= 1 else "/redirect/%d" % (n - 1))
        elif url.path == "/redirect-to":
            self.redirect(urllib.parse.parse_qs(url.query)["url"][0])
        else:
            self.send_body(404, b"not found")


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if len(sys.argv) == 3:
        import ssl
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[1], sys.argv[2])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()

"""The request inspector of the real `kivo http`: capture, the feed, replay through the tunnel, the
Host/Origin check, and a headless Chromium loading the page, its history and its feed."""
import http.server
import json
import queue
import shutil
import subprocess
import threading
import time
import urllib.parse

import pytest

from test_capture import WATCHER, Feed
from support import curl, stop_process
from test_http import TCPUpstream, get, start  # noqa: F401  (fixture)

pytestmark = pytest.mark.upstream(cls=TCPUpstream)


def history(r):
    st, _, body = get(f"http://{r.inspect}/v1/history")
    assert st == 200
    return json.loads(body)


def test_feed_frame_is_the_history_entry_and_ids_reach_the_upstream(start, upstream):
    r = start(str(upstream.port), "--log-level", "debug")
    r.public
    f = Feed(r.inspect)
    try:
        r.wait_log(WATCHER)  # registered before the visits
        curl("-H", "X-Request-ID: given-1", f"{r.public}/kept")
        curl(f"{r.public}/made?q=1")
        frames = [f.next(), f.next()]
    finally:
        f.close()
    entries = {e["request"]["path"]: e for e in history(r)}
    kept, made = entries["/kept"], entries["/made"]
    assert kept["id"] == "given-1"
    assert len(made["id"]) == 27 and made["request"]["raw_query"] == "q=1"
    seen = {s["path"]: {k.lower(): v for k, v in s["headers"].items()} for s in upstream.seen}
    assert seen["/kept"]["x-request-id"] == "given-1"
    assert seen["/made?q=1"]["x-request-id"] == made["id"]
    for (ev, data, _), want in zip(frames, [kept, made]):
        assert ev == "request"
        assert json.loads(data) == want


def test_replay_comes_back_through_the_tunnel_and_foreign_origins_are_refused(start, upstream):
    r = start(str(upstream.port))
    r.public
    replay = f"http://{r.inspect}/v1/replay"
    st, _, body = get(replay, "POST", json.dumps({"path": "/refused"}).encode(), {"Origin": "http://evil.example"})
    assert (st, body) == (403, b"Forbidden\n")
    # No Origin, as a cross-site <img> or form sends it: the browser's fetch metadata refuses it.
    for site in ("cross-site", "same-site"):
        st, _, body = get(replay, "POST", json.dumps({"path": "/refused"}).encode(), {"Sec-Fetch-Site": site})
        assert (st, body) == (403, b"Forbidden\n")
    st, _, body = get(replay, "POST", json.dumps({"path": "api/items?x=1", "headers": {"X-Replayed": ["yes"]}}).encode())
    assert st == 200 and json.loads(body)["path"] == "api/items?x=1"
    end = time.monotonic() + 20
    while not any(e["request"]["request_uri"] == "/api/items?x=1" for e in history(r)):
        assert time.monotonic() < end, "the replayed request was not captured"
        time.sleep(0.1)
    hit = [s for s in upstream.seen if s["path"] == "/api/items?x=1"]
    assert len(hit) == 1 and hit[0]["method"] == "GET" and {k.lower(): v for k, v in hit[0]["headers"].items()}["x-replayed"] == "yes"
    assert not [s for s in upstream.seen if s["path"] == "/refused"]


# The inspector page as the site serves it: it reads the history, waits for one feed frame and
# reports both back through the inspector's page proxy (the site sees the report's query).
PAGE = b"""<!doctype html><html><head><title>inspector</title></head><body><script>
(async () => {
  const r = await fetch('/v1/history');
  const h = await r.json();
  const es = new EventSource('/v1/watch');
  es.addEventListener('request', (ev) => {
    es.close();
    const q = new URLSearchParams({history: r.status + ':' + h.map((e) => e.id).join(','),
                                   feed: JSON.parse(ev.data).id});
    fetch('/report?' + q);
  });
})();
</script></body></html>"""


class PageSite:
    def __init__(self):
        self.reports = queue.Queue()
        self.paths = []
        site = self

        class H(http.server.BaseHTTPRequestHandler):
            def log_message(self, *a):
                pass

            def do_GET(self):
                site.paths.append(self.path)
                u = urllib.parse.urlsplit(self.path)
                if u.query:
                    site.reports.put(urllib.parse.parse_qs(u.query))
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(PAGE)))
                self.end_headers()
                self.wfile.write(PAGE)

        self.srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
        self.url = "http://127.0.0.1:%d" % self.srv.server_address[1]
        threading.Thread(target=self.srv.serve_forever, daemon=True).start()

    def close(self):
        self.srv.shutdown()
        self.srv.server_close()


@pytest.fixture
def site():
    s = PageSite()
    yield s
    s.close()


def test_headless_chromium_loads_page_history_and_feed(start, upstream, site, tmp_path):
    browser = shutil.which("chromium")
    if not browser:
        pytest.skip("chromium is not installed")
    r = start(str(upstream.port), env={"KIVO_INSPECTOR_ADDR": site.url})
    curl("-H", "X-Request-ID: before-page", f"{r.public}/before")
    profile = tmp_path / "chromium"
    b = subprocess.Popen([browser, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                          "--disable-extensions", "--disable-background-networking", "--remote-debugging-port=0",
                          f"--user-data-dir={profile}", f"http://{r.inspect}/requests"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         start_new_session=True)
    try:
        # Visits until the page's watcher has one: it connects some time after the browser starts.
        end = time.monotonic() + 60
        n = 0
        report = None
        while report is None:
            assert time.monotonic() < end, f"no report from the page; site saw {site.paths}"
            assert b.poll() is None, "chromium ended"
            curl("-H", f"X-Request-ID: visit-{n}", f"{r.public}/visit")
            n += 1
            try:
                report = site.reports.get(timeout=0.5)
            except queue.Empty:
                pass
    finally:
        stop_process(b)
    status, ids = report["history"][0].split(":", 1)
    assert status == "200"
    assert "before-page" in ids.split(",")
    assert report["feed"][0].startswith("visit-")
    # The page came through the proxy, as the index page under the version folder.
    assert site.paths[0].endswith("1.4.0/index.html")

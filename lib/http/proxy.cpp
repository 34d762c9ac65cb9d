#include "lib/http/proxy.hpp"

#include <atomic>
#include <memory>
#include <span>
#include <stop_token>
#include <thread>

#include "lib/http/fiber.hpp"
#include "lib/http/wire.hpp"
#include "lib/log/log.hpp"

namespace kivo::http {
namespace {

std::string upgradeType(const Header& h) {
  if (!HeaderValuesContainToken(h, "Connection", "Upgrade")) return {};
  return std::string(h.Get("Upgrade"));
}

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

void defaultErrorHandler(ResponseWriter& w, Request&, const Error& err) {
  log::Error("http: proxy error: {}", err.text());
  w.WriteHeader(502);
}

bool isEventStream(std::string_view ct) {
  auto semi = ct.find(';');
  std::string_view mt = ct.substr(0, semi);
  while (!mt.empty() && mt.back() == ' ') mt.remove_suffix(1);
  while (!mt.empty() && mt.front() == ' ') mt.remove_prefix(1);
  return asciiEqualFold(mt, "text/event-stream");
}

// Ends the client's connection without completing the response, so a truncated upstream body is
// never passed off as a complete one.
void abortResponse(ResponseWriter& w) {
  if (auto h = Hijack(w)) h->conn->Close();
}

// A body copy buffer, uninitialised. Each thread keeps one for the next request: handlers on
// one thread interleave at their waits, so a buffer is taken out while in use, never shared.
class CopyBuffer {
 public:
  static constexpr std::size_t kSize = 32 * 1024;
  CopyBuffer() : p_(std::move(spare())) {
    if (!p_) p_ = std::make_unique_for_overwrite<char[]>(kSize);
  }
  ~CopyBuffer() {
    if (!spare()) spare() = std::move(p_);
  }
  CopyBuffer(const CopyBuffer&) = delete;
  CopyBuffer& operator=(const CopyBuffer&) = delete;
  std::span<char> span() { return {p_.get(), kSize}; }

 private:
  static std::unique_ptr<char[]>& spare() {
    thread_local std::unique_ptr<char[]> s;
    return s;
  }
  std::unique_ptr<char[]> p_;
};

// Copies bytes both ways until either side ends or `stop` fires (the server is closing), then
// closes both.
void tunnel(Conn& client, Conn& backend, std::stop_token stop) {
  std::stop_callback on_stop(stop, [&] {
    client.Interrupt();
    backend.Interrupt();
  });
  auto pump = [](Conn& from, Conn& to) {
    std::vector<char> buf(32 * 1024);
    for (;;) {
      auto n = from.Read(buf);
      if (!n || *n == 0) return;
      if (!to.Write(std::string_view(buf.data(), *n))) return;
    }
  };
  auto backward = [&] {
    pump(backend, client);
    client.Interrupt();
    backend.Interrupt();
  };
  if (detail::OnFiber()) {
    // A second fiber on the same I/O thread: a held-open upgrade costs no thread.
    detail::Event done;
    detail::Go([&] {
      // Set however the copy ends, or this fiber (and both connections) would wait for good.
      struct SetOnExit {
        detail::Event& e;
        ~SetOnExit() { e.Set(); }
      } set{done};
      backward();
    });
    pump(client, backend);
    client.Interrupt();
    backend.Interrupt();
    done.Wait();
    return;
  }
  std::thread back(backward);
  pump(client, backend);
  client.Interrupt();
  backend.Interrupt();
  back.join();
}

}  // namespace

void ReverseProxy::ServeHTTP(ResponseWriter& w, Request& r) const {
  auto on_error = error_handler ? error_handler : defaultErrorHandler;
  Request out;
  out.method = r.method;
  out.url = r.url;
  out.header = r.header;
  out.host = r.host;
  out.proto_major = 1;
  out.proto_minor = 1;
  out.content_length = r.content_length;
  if (r.content_length != 0) out.body = r.body;
  out.cancel = r.Done();
  out.close = false;
  if (rewrite) rewrite(out);

  std::string req_up = upgradeType(out.header);
  for (unsigned char c : req_up) {
    if (c < ' ' || c >= 0x7f) {
      on_error(w, r, Error(fmt::format("client tried to switch to invalid protocol \"{}\"", req_up)));
      return;
    }
  }
  detail::RemoveHopHeaders(out.header);
  if (HeaderValuesContainToken(r.header, "Te", "trailers")) out.header.Set("Te", "trailers");
  if (!req_up.empty()) {
    out.header.Set("Connection", "Upgrade");
    out.header.Set("Upgrade", req_up);
  }
  if (std::string ip = RemoteIP(r.remote_addr); !ip.empty()) {
    std::string v;
    for (const auto& [k, val] : out.header) {
      if (k != "X-Forwarded-For") continue;
      v += val;
      v += ", ";
    }
    if (v.empty()) {
      out.header.AddCanonical("X-Forwarded-For", std::move(ip));
    } else {
      v += ip;
      out.header.Set("X-Forwarded-For", v);
    }
  }
  // Interim answers (103 Early Hints and the like) go straight through.
  out.on_informational = [&w](int status, const Header& h) {
    auto& wh = w.Header();
    for (const auto& [k, v] : h) wh.Add(k, v);
    w.WriteHeader(status);
    for (const auto& [k, v] : h) wh.Del(k);
  };

  auto tr = transport ? transport : DefaultTransport();
  // An upstream the client could not make sense of is a bad gateway, whatever the failure.
  auto res = [&]() -> Result<std::unique_ptr<Response>> {
    try {
      return tr->RoundTrip(out);
    } catch (const std::exception& e) {
      return Fail(Error(fmt::format("http: round trip failed: {}", e.what())));
    }
  }();
  if (!res) {
    on_error(w, r, res.error());
    return;
  }
  Response& resp = **res;

  if (resp.status == 101) {
    if (modify_response) {
      if (auto st = modify_response(resp); !st) {
        on_error(w, r, st.error());
        return;
      }
    }
    std::string res_up = upgradeType(resp.header);
    if (!asciiEqualFold(req_up, res_up)) {
      on_error(w, r, Error(fmt::format("backend tried to switch protocol \"{}\" when \"{}\" was requested", res_up, req_up)));
      return;
    }
    if (!resp.upgraded) {
      on_error(w, r, Error("internal error: 101 switching protocols response with non-writable body"));
      return;
    }
    auto& wh = w.Header();
    for (const auto& [k, v] : resp.header) wh.Add(k, v);
    auto hj = Hijack(w);
    if (!hj) {
      on_error(w, r, hj.error().wrap("Hijack failed on protocol switch"));
      return;
    }
    std::string head = fmt::format("HTTP/1.1 101 {}\r\n", resp.status_text.empty() ? "Switching Protocols" : resp.status_text);
    detail::AppendFields(head, wh);
    head += "\r\n";
    Conn& client = *hj->conn;
    Conn& backend = *resp.upgraded->conn;
    if (!client.Write(head)) return;
    if (!hj->buffered.empty() && !backend.Write(hj->buffered)) return;
    if (!resp.upgraded->buffered.empty() && !client.Write(resp.upgraded->buffered)) return;
    tunnel(client, backend, r.Done());
    return;
  }

  detail::RemoveHopHeaders(resp.header);
  if (modify_response) {
    if (auto st = modify_response(resp); !st) {
      resp.body->Close();
      on_error(w, r, st.error());
      return;
    }
  }
  const bool has_length = resp.header.Has("Content-Length");
  bool immediate = flush_interval.count() < 0 || isEventStream(resp.header.Get("Content-Type")) ||
                   resp.content_length == -1;
  // The answer's fields are ours to give away, and their names are canonical already.
  auto& wh = w.Header();
  for (auto& [k, v] : resp.header.MutableFields()) wh.AddCanonical(std::move(k), std::move(v));
  resp.header.Clear();
  if (resp.content_length >= 0 && !has_length && r.method != "HEAD" && resp.status != 204 && resp.status != 304)
    wh.Set("Content-Length", std::to_string(resp.content_length));
  w.WriteHeader(resp.status);

  // A watch or event stream may say nothing for a long time after its head: the client gets the
  // head now rather than with the first body byte.
  if (immediate) (void)Flush(w);
  auto last_flush = Clock::now();
  CopyBuffer copy;
  std::span<char> buf = copy.span();
  for (;;) {
    auto n = resp.body->Read(buf);
    if (!n) {
      if (!IsKind(n.error(), ErrorKind::Canceled)) log::Debug("http: proxy error reading upstream body: {}", n.error().text());
      abortResponse(w);
      return;
    }
    if (*n == 0) break;
    if (!w.Write(std::string_view(buf.data(), *n))) {
      resp.body->Close();
      return;
    }
    if (immediate) {
      (void)Flush(w);
    } else if (flush_interval.count() > 0 && Clock::now() - last_flush >= flush_interval) {
      (void)Flush(w);
      last_flush = Clock::now();
    }
  }
}

Handler ReverseProxy::AsHandler() const {
  auto self = std::make_shared<ReverseProxy>(*this);
  return [self](ResponseWriter& w, Request& r) { self->ServeHTTP(w, r); };
}

std::shared_ptr<ReverseProxy> NewSingleHostReverseProxy(const URL& target) {
  auto p = std::make_shared<ReverseProxy>();
  p->rewrite = [target](Request& out) {
    out.url.scheme = target.scheme;
    out.url.host = target.host;
    JoinURLPath(target, out.url, out.url);
    out.url.raw_query = JoinQuery(target.raw_query, out.url.raw_query);
  };
  return p;
}

}  // namespace kivo::http

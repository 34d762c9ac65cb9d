/*
 * Turns pattern strings into lists of segments and picks, for a request, the one route whose
 * handler runs. Handle parses a pattern once and appends the result to routes_; ServeHTTP walks
 * that list, tests routes with match and methodMatches, and keeps the best-ranked hit. When no
 * route takes the request, it falls back in order to 405, a trailing-slash redirect and 404.
 * Nothing locks routes_, so registration has to be finished before other threads serve requests.
 */
#include "lib/http/router.hpp"

#include <algorithm>

namespace kivo::http {

struct Router::Route {
  // Kept as registered, method included, because the duplicate check compares this text.
  std::string pattern;
  std::string method;  // empty: any
  struct Seg {
    std::string text;
    bool wildcard = false;
    bool rest = false;
  };
  std::vector<Seg> segs;
  bool subtree = false;  // pattern ends with '/'
  Handler handler;
  int literals = 0;
};

namespace {

// The views point into the characters behind `p`, which must outlive them. "/a/b/" gives "a", "b"
// and "", while "/" gives one empty segment.
std::vector<std::string_view> splitPath(std::string_view p) {
  std::vector<std::string_view> out;
  if (!p.empty() && p[0] == '/') p.remove_prefix(1);
  std::size_t i = 0;
  // With `<=` the loop still runs when i equals the size, which yields the empty segment after a
  // final slash.
  while (i <= p.size()) {
    auto j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Matches `path`; fills values. Returns false when it does not match.
bool match(const Router::Route* rt, std::string_view path, std::vector<std::pair<std::string, std::string>>& values);

}  // namespace

Router::Router() = default;
// Defined here, where Route is complete, since destroying routes_ needs the full type.
Router::~Router() = default;

Status Router::Handle(std::string_view pattern, Handler h) {
  auto rt = std::make_unique<Route>();
  rt->pattern.assign(pattern);
  std::string_view p = pattern;
  if (auto sp = p.find(' '); sp != std::string_view::npos) {
    rt->method.assign(p.substr(0, sp));
    p.remove_prefix(sp + 1);
    while (!p.empty() && p.front() == ' ') p.remove_prefix(1);
  }
  if (p.empty() || p[0] != '/') return Failf("http: invalid pattern \"{}\"", pattern);
  rt->subtree = p.back() == '/';
  auto parts = splitPath(p);
  if (rt->subtree) parts.pop_back();  // the empty segment after the final slash
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view s = parts[i];
    Route::Seg seg;
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
      seg.wildcard = true;
      s = s.substr(1, s.size() - 2);
      if (s.ends_with("...")) {
        if (i + 1 != parts.size()) return Failf("http: {{...}} wildcard not at end in \"{}\"", pattern);
        seg.rest = true;
        s.remove_suffix(3);
      }
      seg.text.assign(s);
    } else {
      seg.text.assign(s);
      // Only fixed segments count: "/v1/sessions/{id}" scores 2 and "/v1/sessions/latest" scores
      // 3.
      ++rt->literals;
    }
    rt->segs.push_back(std::move(seg));
  }
  // The comparison is textual, so "/a/{x}" and "/a/{y}" can both be registered. Every failure
  // returns before the push below and leaves routes_ unchanged.
  for (const auto& r : routes_)
    if (r->pattern == rt->pattern) return Failf("http: pattern \"{}\" registered twice", pattern);
  rt->handler = std::move(h);
  routes_.push_back(std::move(rt));
  return Ok();
}

namespace {

bool match(const Router::Route* rt, std::string_view path, std::vector<std::pair<std::string, std::string>>& values) {
  values.clear();
  auto parts = splitPath(path);
  const auto& segs = rt->segs;
  std::size_t i = 0;
  for (; i < segs.size(); ++i) {
    const auto& seg = segs[i];
    // Takes all remaining segments and puts the slashes back: with "/files/{rest...}", the path
    // "/files/a/b" yields "a/b".
    if (seg.rest) {
      std::string rest;
      for (std::size_t j = i; j < parts.size(); ++j) {
        if (j > i) rest += '/';
        rest.append(parts[j]);
      }
      values.emplace_back(seg.text, rest);
      return true;
    }
    if (i >= parts.size()) return false;
    if (seg.wildcard) {
      // An empty segment cannot fill a wildcard, so "/v1/sessions/" does not match
      // "/v1/sessions/{id}".
      if (parts[i].empty()) return false;
      values.emplace_back(seg.text, std::string(parts[i]));
    } else if (parts[i] != seg.text) {
      return false;
    }
  }
  if (rt->subtree) {
    // "/static/" matches "/static/" and everything under it, not "/static".
    return parts.size() > segs.size();
  }
  return parts.size() == segs.size();
}

bool methodMatches(const std::string& want, const std::string& got) {
  return want.empty() || want == got || (want == "GET" && got == "HEAD");
}

}  // namespace

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  const std::string& path = r.url.path.empty() ? std::string("/") : r.url.path;
  const Route* best = nullptr;
  std::vector<std::pair<std::string, std::string>> vals, best_vals;
  std::vector<std::string> allow;
  // Each criterion decides only when the ones before it tie. A full tie returns false, so the
  // route registered first stays.
  auto better = [](const Route* a, const Route* b) {
    if (!b) return true;
    if (a->literals != b->literals) return a->literals > b->literals;
    if (a->subtree != b->subtree) return !a->subtree;
    if (a->segs.size() != b->segs.size()) return a->segs.size() > b->segs.size();
    return !a->method.empty() && b->method.empty();
  };
  for (const auto& rt : routes_) {
    if (!match(rt.get(), path, vals)) continue;
    if (!methodMatches(rt->method, r.method)) {
      allow.push_back(rt->method);
      continue;
    }
    if (better(rt.get(), best)) {
      best = rt.get();
      // Copied because the next match call clears vals.
      best_vals = vals;
    }
  }
  if (best) {
    for (auto& [k, v] : best_vals) r.SetPathValue(k, v);
    best->handler(w, r);
    return;
  }
  if (!allow.empty()) {
    std::sort(allow.begin(), allow.end());
    // unique drops only neighbouring duplicates, hence the sort. Routes for POST and GET give
    // "GET, HEAD, POST".
    allow.erase(std::unique(allow.begin(), allow.end()), allow.end());
    std::string a;
    for (const auto& m : allow) {
      if (!a.empty()) a += ", ";
      a += m;
      if (m == "GET" && std::find(allow.begin(), allow.end(), "HEAD") == allow.end()) a += ", HEAD";
    }
    w.Header().Set("Allow", a);
    PlainError(w, "Method Not Allowed", 405);
    return;
  }
  // Trailing-slash redirect when only the subtree form exists.
  if (!path.ends_with('/')) {
    std::string slash = path + "/";
    for (const auto& rt : routes_) {
      if (rt->subtree && methodMatches(rt->method, r.method) && match(rt.get(), slash, vals)) {
        URL u = r.url;
        u.path = slash;
        // This still describes the path without the slash, so it must not survive the change.
        u.raw_path.clear();
        std::string target = u.RequestURI();
        Redirect(w, r, target, 301);
        return;
      }
    }
  }
  NotFound(w, r);
}

Handler Router::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

Router& DefaultRouter() {
  static auto* r = new Router();  // never destroyed: handlers may run during exit
  return *r;
}

}  // namespace kivo::http

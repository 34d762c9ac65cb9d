/*
 * Turns a request path into the API resource it addresses and tells whether an escaped path has a
 * single possible reading. ParseResourcePath cleans the path when needed, cuts it into segments
 * and consumes them from the left: API prefix, group and version, watch, namespace, resource,
 * name, subresource. The proxy calls IsCanonicalPath first and bases its policy on the parsed
 * result afterwards.
 */
#include <cctype>
#include <span>

#include "lib/http/url.hpp"
#include "pkg/kubeproxy/kubeproxy.hpp"

namespace kivo::kubeproxy {
namespace {

// The segments of the lexically cleaned path: no empty, "." or ".." segment is left.
std::vector<std::string_view> cleanSegments(std::string_view cleaned) {
  std::vector<std::string_view> out;
  out.reserve(8);
  std::string_view rest = cleaned;
  // For "/a/b" the first turn drops the slash and takes "a", the second takes "b" and stops. Input
  // must therefore begin with a slash.
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the slash
    auto j = rest.find('/');
    out.push_back(rest.substr(0, j));
    if (j == std::string_view::npos) break;
    rest.remove_prefix(j);
  }
  // The root "/" yields one empty segment, which stands for no segments at all.
  if (out.size() == 1 && out[0].empty()) out.clear();
  return out;
}

std::string join(std::span<const std::string_view> segs) {
  std::string s;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (i) s += '/';
    s += segs[i];
  }
  return s;
}

// Whether CleanPath would give `p` back unchanged: a slash first, and no empty (but the root), "."
// or ".." segment. Requests that reach the policy are canonical, so this saves the copy.
bool alreadyClean(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p.size() == 1) return true;
  if (p.back() == '/') return false;
  std::size_t i = 1;
  for (;;) {
    auto j = p.find('/', i);
    std::string_view seg = p.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

}  // namespace

APIResource ParseResourcePath(std::string_view path) {
  APIResource r;
  // Declared out here because cleaned, the segments and rest are views that may point into it
  // until the function returns.
  std::string copy;
  std::string_view cleaned = path;
  if (!alreadyClean(path)) cleaned = copy = http::CleanPath(path);
  auto segs = cleanSegments(cleaned);
  if (segs.empty()) return r;
  std::span<const std::string_view> rest;
  if (segs[0] == "api") {
    if (segs.size() >= 2) {
      r.Version = segs[1];
      rest = std::span<const std::string_view>(segs).subspan(2);
    }
  } else if (segs[0] == "apis") {
    if (segs.size() >= 3) {
      r.Group = segs[1];
      r.Version = segs[2];
      rest = std::span<const std::string_view>(segs).subspan(3);
    }
  } else {
    return {};
  }
  // Counts as the watch marker just in this position, right after the version.
  if (!rest.empty() && rest[0] == "watch") {
    r.Watch = true;
    rest = rest.subspan(1);
  }
  if (rest.size() >= 2 && rest[0] == "namespaces") {
    // Exactly two segments name the namespace object itself, so Namespace stays empty and
    // checkPolicy needs its own rule for it. With a third, as in namespaces/dev/pods, the pair is
    // a scope.
    if (rest.size() == 2) {
      r.Resource = "namespaces";
      r.Name = rest[1];
      return r;
    }
    r.Namespace = rest[1];
    rest = rest.subspan(2);
  }
  if (!rest.empty()) {
    r.Resource = rest[0];
    rest = rest.subspan(1);
  }
  if (!rest.empty()) {
    r.Name = rest[0];
    rest = rest.subspan(1);
  }
  // Keeps deeper segments: proxy/metrics stays whole, and RootSubresource cuts it to "proxy".
  if (!rest.empty()) r.Subresource = join(rest);
  return r;
}

// The view points into Subresource, so it must not outlive this object.
std::string_view APIResource::RootSubresource() const {
  std::string_view s = Subresource;
  return s.substr(0, s.find('/'));
}

bool IsCanonicalPath(std::string_view p) {
  for (std::size_t i = 0; i + 2 < p.size(); ++i) {
    if (p[i] != '%') continue;
    char a = p[i + 1], b = static_cast<char>(std::toupper(static_cast<unsigned char>(p[i + 2])));
    // "%2F" is "/", "%2E" is ".", "%25" is "%".
    if (a == '2' && (b == 'F' || b == 'E' || b == '5')) return false;
  }
  if (p.find("//") != std::string_view::npos) return false;
  // An empty last segment passes, so a trailing slash is canonical here, unlike in alreadyClean.
  std::size_t i = 0;
  for (;;) {
    auto j = p.find('/', i);
    std::string_view seg = p.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (seg == "." || seg == "..") return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

}  // namespace kivo::kubeproxy

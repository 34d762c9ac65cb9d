/*
 * Turns a request body into a checked XML tree and writes parts of it back out as text that needs
 * no outside declarations. After Parse, Enter is to be called on each element from the root down,
 * so that the scope holds the prefixes in force when NameOf resolves a name. InnerXML starts at
 * the children of its element, so its scope must already include that element's own declarations.
 * From there writeContent and writeElement call each other down the tree, sharing one Writer for
 * output, size limit, prefix counter and depth.
 */
#include "lib/webdav/xml.hpp"

namespace kivo::webdav::xml {
namespace {

constexpr std::string_view kXMLNamespace = "http://www.w3.org/XML/1998/namespace";
// Elements nested deeper than this inside a value are refused: writing them out recurses, and a
// request's fiber has a small stack.
constexpr int kMaxNesting = 256;

struct Writer {
  std::string out;
  std::size_t max_bytes;
  int counter = 0;
  int depth = 0;
  // Each namespace is written out on every element: a small body can grow a lot, so the size is
  // checked as it grows rather than at the end.
  Status check() const {
    // Runs after text was appended, so the output can pass the limit by one piece before it is
    // refused; exactly max_bytes is accepted.
    if (out.size() > max_bytes) return Fail(Error::with(fmt::format("XML value longer than {} bytes", max_bytes), TooLarge{}));
    return Ok();
  }
};

Status writeContent(Writer& w, pugi::xml_node n, const Scope& scope);

// The scope is taken by value: declarations made on this element reach its children but not its
// siblings.
Status writeElement(Writer& w, pugi::xml_node e, Scope scope) {
  if (w.depth >= kMaxNesting) return Failf("XML nested deeper than {} elements", kMaxNesting);
  if (auto st = Enter(e, scope); !st) return st;
  std::string& out = w.out;
  int& counter = w.counter;
  auto name = NameOf(e, scope);
  if (!name) return Fail(name.error());
  out += '<';
  out += name->local;
  // Written even when the namespace is empty, since a child without one would otherwise inherit
  // its parent's default.
  out += " xmlns=\"";
  out += Escape(name->ns);
  out += '"';
  for (auto a : e.attributes()) {
    std::string_view an = a.name();
    if (an == "xmlns" || an.starts_with("xmlns:")) continue;
    auto colon = an.find(':');
    if (colon == std::string_view::npos) {
      out += fmt::format(" {}=\"{}\"", an, Escape(a.value()));
      continue;
    }
    std::string_view prefix = an.substr(0, colon);
    std::string_view local = an.substr(colon + 1);
    if (prefix == "xml") {
      out += fmt::format(" xml:{}=\"{}\"", local, Escape(a.value()));
      continue;
    }
    auto it = scope.find(prefix);
    if (it == scope.end()) return Failf("undeclared namespace prefix \"{}\"", prefix);
    // A default namespace does not apply to attributes, so each prefixed one gets a fresh prefix:
    // with Z bound to urn:z, the first, Z:k="1", becomes xmlns:a0="urn:z" a0:k="1".
    std::string p = fmt::format("a{}", counter++);
    out += fmt::format(" xmlns:{}=\"{}\" {}:{}=\"{}\"", p, Escape(it->second), p, local, Escape(a.value()));
  }
  if (!e.first_child()) {
    out += "/>";
    return w.check();
  }
  out += '>';
  if (auto st = w.check(); !st) return st;
  ++w.depth;
  auto st = writeContent(w, e, scope);
  // Lowered before the status is looked at, so the next sibling starts at the same depth.
  --w.depth;
  if (!st) return st;
  out += "</";
  out += name->local;
  out += '>';
  return w.check();
}

Status writeContent(Writer& w, pugi::xml_node n, const Scope& scope) {
  for (auto c : n.children()) {
    switch (c.type()) {
      case pugi::node_pcdata:
      case pugi::node_cdata:
        // CDATA comes out as ordinary escaped text: a<b inside it becomes a&lt;b.
        w.out += Escape(c.value());
        if (auto st = w.check(); !st) return st;
        break;
      case pugi::node_element:
        if (auto st = writeElement(w, c, scope); !st) return st;
        break;
      default:
        break;
    }
  }
  return Ok();
}

}  // namespace

Status Enter(pugi::xml_node n, Scope& scope) {
  for (auto a : n.attributes()) {
    std::string_view an = a.name();
    if (an == "xmlns") {
      // An empty default is allowed, unlike an empty prefix binding, and puts unprefixed names
      // back in no namespace.
      scope[""] = a.value();
    } else if (an.starts_with("xmlns:")) {
      std::string_view v = a.value();
      if (v.empty()) return Failf("empty namespace for prefix \"{}\"", an.substr(6));
      scope[std::string(an.substr(6))] = std::string(v);
    }
  }
  return Ok();
}

Result<QName> NameOf(pugi::xml_node n, const Scope& scope) {
  std::string_view name = n.name();
  auto colon = name.find(':');
  std::string_view prefix = colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
  std::string_view local = colon == std::string_view::npos ? name : name.substr(colon + 1);
  // Refuses names such as "a:" and "a:b:c", whose local part would be empty or hold another colon.
  if (local.empty() || local.find(':') != std::string_view::npos) return Failf("invalid element name \"{}\"", name);
  if (prefix == "xml") return QName{std::string(kXMLNamespace), std::string(local)};
  auto it = scope.find(prefix);
  if (it == scope.end()) {
    if (!prefix.empty()) return Failf("undeclared namespace prefix \"{}\"", prefix);
    return QName{"", std::string(local)};
  }
  return QName{it->second, std::string(local)};
}

Result<std::string> InnerXML(pugi::xml_node n, const Scope& scope, std::size_t max_bytes) {
  Writer w{.max_bytes = max_bytes};
  if (auto st = writeContent(w, n, scope); !st) return Fail(st.error());
  return std::move(w.out);
}

std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      // A parser reads a bare carriage return as a newline; the character reference preserves it.
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
  return out;
}

Status Parse(pugi::xml_document& doc, std::string_view body) {
  // Without parse_ws_pcdata, text made only of whitespace would be dropped from stored values.
  auto res = doc.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_ws_pcdata, pugi::encoding_utf8);
  if (!res) return Failf("invalid XML: {}", res.description());
  if (!doc.document_element()) return Fail("invalid XML: no root element");
  return Ok();
}

}  // namespace kivo::webdav::xml

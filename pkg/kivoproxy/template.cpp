/*
 * Turns template text into a tree of nodes once and renders that tree for each set of values.
 * Template::Parse runs the recursive Parser over the text, puts the nodes under a root List and
 * returns a shared const Template; Execute walks the tree with render, appending to one string.
 * loadTemplate feeds Parse from the table of embedded files. Errors in the text surface while
 * parsing, so rendering has no failure path.
 */
#include "pkg/kivoproxy/template.hpp"

#include "lib/text/html.hpp"

#include <utility>
#include <vector>

#include "lib/log/log.hpp"

namespace kivo::kivoproxy {
namespace detail {
// Declared without a size, so the loop over it needs kStaticFileCount for its bound.
extern const std::pair<std::string_view, std::string_view> kStaticFiles[];
extern const std::size_t kStaticFileCount;
}  // namespace detail

struct Template::Node {
  enum Kind { Text, Field, If, List } kind = Text;
  std::string text;               // literal text, or the field name
  std::vector<Node> then_nodes;   // If: the branch taken; List: the whole sequence
  std::vector<Node> else_nodes;
};

namespace {

using Node = Template::Node;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// ".Name" -> "Name"; empty when the text is not a field reference.
std::string fieldName(std::string_view s) {
  // A lone "." names nothing and is refused like any other bad reference.
  if (s.size() < 2 || s[0] != '.') return {};
  for (std::size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    // Digits count only from the second character of the name on: ".A1" gives "A1", while ".1A"
    // and ".X.Y" give an empty result.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (i > 1 && c >= '0' && c <= '9');
    if (!ok) return {};
  }
  return std::string(s.substr(1));
}

// Nested parseList calls share pos and line, so the caller resumes right behind the action at
// which the inner call stopped.
struct Parser {
  std::string_view name;
  std::string_view src;
  std::size_t pos = 0;
  int line = 1;

  Error fail(std::string_view what) const { return Error(fmt::format("template: {}:{}: {}", name, line, what)); }

  // Parses nodes until "else", "end" or the end of input; `stop` receives the ending action.
  Result<std::vector<Node>> parseList(std::string& stop) {
    std::vector<Node> out;
    for (;;) {
      auto open = src.find("{{", pos);
      // For "a{{ .X }}b" the first round takes "a" and moves pos to 9, behind the closing braces;
      // the second finds no action and takes "b".
      std::string_view text = src.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
      if (!text.empty()) out.push_back(Node{Node::Text, std::string(text), {}, {}});
      for (char c : text) line += c == '\n';
      if (open == std::string_view::npos) {
        pos = src.size();
        // An empty stop means the input ran out, which lets callers tell that from a stray "else"
        // or "end".
        stop.clear();
        return out;
      }
      auto close = src.find("}}", open + 2);
      if (close == std::string_view::npos) return Fail(fail("unclosed action"));
      std::string_view action = trim(src.substr(open + 2, close - open - 2));
      pos = close + 2;
      if (action == "else" || action == "end") {
        stop = std::string(action);
        return out;
      }
      // The blank after "if" is required: a bare "{{ if }}" is trimmed to "if", fails the field
      // check below and is refused.
      if (action.starts_with("if ") || action.starts_with("if\t")) {
        std::string field = fieldName(trim(action.substr(3)));
        if (field.empty()) return Fail(fail(fmt::format("unsupported condition in \"{}\"", action)));
        Node n{Node::If, field, {}, {}};
        std::string end;
        auto then_nodes = parseList(end);
        if (!then_nodes) return Fail(then_nodes.error());
        n.then_nodes = std::move(*then_nodes);
        if (end == "else") {
          // Reuses end, so the check for "end" below covers whichever branch was parsed last.
          auto else_nodes = parseList(end);
          if (!else_nodes) return Fail(else_nodes.error());
          n.else_nodes = std::move(*else_nodes);
        }
        if (end != "end") return Fail(fail("unexpected EOF: if without end"));
        out.push_back(std::move(n));
        continue;
      }
      std::string field = fieldName(action);
      if (field.empty()) return Fail(fail(fmt::format("unsupported action \"{}\"", action)));
      out.push_back(Node{Node::Field, std::move(field), {}, {}});
    }
  }
};


void render(std::string& out, const std::vector<Node>& nodes, const Values& values) {
  for (const auto& n : nodes) {
    switch (n.kind) {
      case Node::Text:
        out += n.text;
        break;
      case Node::Field: {
        auto it = values.find(n.text);
        // A missing field inserts nothing. Values are escaped here, whereas literal text is copied
        // as it stands.
        if (it != values.end()) text::AppendHTMLEscaped(out, it->second);
        break;
      }
      case Node::List:
        render(out, n.then_nodes, values);
        break;
      case Node::If: {
        auto it = values.find(n.text);
        // Missing and empty both select the else branch, which has no nodes if the template gave
        // none.
        bool truth = it != values.end() && !it->second.empty();
        render(out, truth ? n.then_nodes : n.else_nodes, values);
        break;
      }
    }
  }
}

}  // namespace

Result<std::shared_ptr<const Template>> Template::Parse(std::string_view name, std::string_view text) {
  Parser p{name, text};
  std::string stop;
  auto nodes = p.parseList(stop);
  if (!nodes) return Fail(nodes.error());
  // A leftover stop at the top level belongs to no open if. Doubled braces are literal in the
  // format string, so "end" is reported as "{{end}}".
  if (!stop.empty()) return Fail(p.fail(fmt::format("unexpected {{{{{}}}}}", stop)));
  auto t = std::make_shared<Template>();
  t->name_ = std::string(name);
  auto root = std::make_shared<Node>();
  root->kind = Node::List;
  root->then_nodes = std::move(*nodes);
  t->root_ = std::move(root);
  return std::shared_ptr<const Template>(std::move(t));
}

std::string Template::Execute(const Values& values) const {
  std::string out;
  // A default-constructed Template has no root and renders as an empty string.
  if (root_) render(out, root_->then_nodes, values);
  return out;
}

// Linear search by exact name; the result views the table's characters and copies nothing.
Result<std::string_view> ReadStaticFile(std::string_view name) {
  for (std::size_t i = 0; i < detail::kStaticFileCount; ++i)
    if (detail::kStaticFiles[i].first == name) return detail::kStaticFiles[i].second;
  return Failf("open {}: file does not exist", name);
}

// Both results are dereferenced right after their check, which relies on log::Fatal not returning.
std::shared_ptr<const Template> loadTemplate(std::string_view name) {
  auto data = ReadStaticFile(name);
  if (!data) log::Fatal("Failed to read template file: {}", data.error().text());
  auto t = Template::Parse(name, *data);
  if (!t) log::Fatal("Failed to parse template: {}", t.error().text());
  return *t;
}

}  // namespace kivo::kivoproxy

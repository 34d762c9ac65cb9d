// The built-in error pages (401, 403, 502) and the small template language that fills them:
// `{{ .Name }}` inserts a field HTML-escaped, `{{ if .Name }} ... {{ else }} ... {{ end }}` tests
// that a field is non-empty.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace kivo::kivoproxy {

using Values = std::map<std::string, std::string, std::less<>>;

class Template {
 public:
  static Result<std::shared_ptr<const Template>> Parse(std::string_view name, std::string_view text);
  const std::string& Name() const { return name_; }
  std::string Execute(const Values& values) const;

  struct Node;

 private:
  std::string name_;
  std::shared_ptr<const Node> root_;
};

// The embedded page of that name ("401.html", "403.html", "502.html").
Result<std::string_view> ReadStaticFile(std::string_view name);

// Reads and parses an embedded page; a failure is fatal.
std::shared_ptr<const Template> loadTemplate(std::string_view name);

}  // namespace kivo::kivoproxy

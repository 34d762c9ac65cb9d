// A text-template engine: {{actions}} over JSON-like data. Fields (.Name, chained), variables
// ($x := ..., $x = ..., $), pipelines with |, parentheses, if/else if/else, range (maps in key order)
// with break/continue, with, trim markers ({{- and -}}), comments, the built-ins and, or, not, len,
// index, print, printf, println, eq, ne, lt, le, gt, ge, and caller functions.
//
//   auto t = tmpl::Template::Parse("secrets", "{{ .DB_HOST }}:{{ index . \"db-port\" }}", funcs);
//   auto out = t->Execute(data);   // data: an object of texts
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/text/json.hpp"

namespace kivo::tmpl {

using Value = json::Json;
using Func = std::function<Result<Value>(const std::vector<Value>& args)>;
using FuncMap = std::map<std::string, Func>;

struct Node;

class Template {
 public:
  // Parses `text`; a function name must be a built-in or in `funcs`.
  static Result<Template> Parse(std::string name, std::string_view text, FuncMap funcs = {});

  // With it, a field naming a key the map lacks is an error instead of "<no value>".
  void SetMissingKeyError(bool on) { missing_key_error_ = on; }

  Result<std::string> Execute(const Value& data) const;

  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  FuncMap funcs_;
  std::shared_ptr<const Node> root_;
  bool missing_key_error_ = false;
};

// How an action prints a value: texts as they are, numbers in their shortest form, nulls
// "<no value>", maps "map[k:v ...]" in key order, lists "[a b]".
std::string PrintValue(const Value& v);

}  // namespace kivo::tmpl

namespace kivo::tmpl {
// A copy whose object keys are in ascending order at every level (how a map is written as JSON).
Value SortedForJSON(const Value& v);
// Every number turned into a double, as a generic JSON reader holds it.
void NumbersToDouble(Value& v);
}  // namespace kivo::tmpl

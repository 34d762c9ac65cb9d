/*
 * Renders a text over the secrets by parsing it with two JSON helpers and executing it on an
 * object built from the map; a parse or execution error is returned to the caller.
 */
#include "pkg/secrets/template.hpp"

#include "lib/tmpl/tmpl.hpp"

namespace kivo::secrets {

Result<std::string> RenderTemplate(const SecretMap& secrets, std::string_view text) {
  tmpl::FuncMap funcs;
  funcs["tojson"] = [](const std::vector<tmpl::Value>& args) -> Result<tmpl::Value> {
    if (args.size() != 1) return Failf("wrong number of args for tojson: want 1 got {}", args.size());
    return tmpl::Value(json::Marshal(tmpl::SortedForJSON(args[0])));
  };
  funcs["fromjson"] = [](const std::vector<tmpl::Value>& args) -> Result<tmpl::Value> {
    if (args.size() != 1) return Failf("wrong number of args for fromjson: want 1 got {}", args.size());
    if (!args[0].is_string()) return Fail("fromjson: argument is not a text");
    auto v = json::Unmarshal(args[0].get<std::string>());
    if (!v) return Fail(v.error());
    // Parsed numbers are converted before the template can use them, so it works with doubles.
    tmpl::NumbersToDouble(*v);
    return *v;
  };
  auto t = tmpl::Template::Parse("secrets", text, std::move(funcs));
  if (!t) return Fail(t.error());
  // Has to be set before Execute, or a misspelled secret name would not stop the rendering.
  t->SetMissingKeyError(true);
  tmpl::Value data = tmpl::Value::object();
  for (const auto& [k, v] : secrets) data[k] = v;
  return t->Execute(data);
}

}  // namespace kivo::secrets

/*
 * Runs templates through Parse and Execute and compares the printed text or the error with what is
 * expected. Each row of the table is one template with its data and one outcome; parse errors and
 * execution errors land in the same Result, so a row needn't say which step fails. Two caller
 * functions, tojson and fromjson, join the built-ins to cover the path through FuncMap. A separate
 * test covers a missing key with the option left off.
 */
#include "lib/tmpl/tmpl.hpp"

#include <gtest/gtest.h>

namespace kivo::tmpl {
namespace {

// One outcome is checked per row: with error empty, want is compared; otherwise want is ignored.
// An error of "*" accepts any failure.
struct Case {
  std::string name, tmpl;
  Value data;
  std::string want;   // output when error is empty
  std::string error;  // expected error text (whole)
};

// Keys are the names templates call; Parse rejects a name found neither here nor among the
// built-ins, as the row with nope shows.
FuncMap testFuncs() {
  FuncMap f;
  f["tojson"] = [](const std::vector<Value>& a) -> Result<Value> {
    if (a.size() != 1) return Fail("want 1 argument");
    // Sorting first makes the text independent of the order in which the object holds its keys.
    // Upper case comes before lower: A, DB_HOST, EMPTY, db-port.
    return Value(json::Marshal(SortedForJSON(a[0])));
  };
  f["fromjson"] = [](const std::vector<Value>& a) -> Result<Value> {
    // The count is tested first, so a[0] is not touched when the list is empty.
    if (a.size() != 1 || !a[0].is_string()) return Fail("want a text");
    auto v = json::Unmarshal(a[0].get<std::string>());
    if (!v) return Fail(v.error());
    // Changes the parsed value in place before it is returned. The row with big 2000000 relies on
    // it: as a double it prints as 2e+06, while 2 still prints as 2.
    NumbersToDouble(*v);
    return *v;
  };
  return f;
}

TEST(Template, Table) {
  // db-port is no identifier, so templates reach it through index; EMPTY makes a condition false;
  // the <, & and > in A come out escaped by tojson and unchanged by range.
  Value secrets = {{"DB_HOST", "db.local"}, {"db-port", "5432"}, {"EMPTY", ""}, {"A", "<a&b>"}};
  Value nested = Value::parse(R"({"list":[1,2,3],"m":{"b":"2","a":"1"},"n":0,"s":"x","t":true})");
  // In execution errors the line counts from 1 and the column from 0: in x{{ .NOPE }} the dot is
  // the fifth character, hence 1:4. Parse errors carry just the line. A piped value becomes the
  // last argument, which is why the printf row gives 5432:db.local. print puts a space between two
  // operands when neither is a text, so 1 2 "a" "b" gives 1 2ab.
  const std::vector<Case> cases = {
      {"plain text", "hello", secrets, "hello", ""},
      {"field", "{{ .DB_HOST }}", secrets, "db.local", ""},
      {"index for non-identifiers", "{{ index . \"db-port\" }}", secrets, "5432", ""},
      {"missing key is an error", "x{{ .NOPE }}", secrets, "",
       "template: t:1:4: executing \"t\" at <.NOPE>: map has no entry for key \"NOPE\""},
      {"missing key on line 2", "a\n {{.X}}", secrets, "",
       "template: t:2:3: executing \"t\" at <.X>: map has no entry for key \"X\""},
      {"index of a missing key is empty", "[{{ index . \"nope\" }}]", secrets, "[]", ""},
      {"pipeline into function", "{{ .DB_HOST | printf \"%s:%s\" (index . \"db-port\") }}", secrets, "5432:db.local", ""},
      {"printf verbs", "{{ printf \"%q %d %5s|%-3s|%.2f %v %%\" .DB_HOST 42 \"ab\" \"c\" 3.14159 true }}", secrets,
       "\"db.local\" 42    ab|c  |3.14 true %", ""},
      {"if else", "{{ if .EMPTY }}yes{{ else }}no{{ end }}", secrets, "no", ""},
      {"else if", "{{ if eq .DB_HOST \"x\" }}1{{ else if eq .DB_HOST \"db.local\" }}2{{ else }}3{{ end }}", secrets,
       "2", ""},
      {"range over map in key order", "{{ range $k, $v := . }}{{ $k }}={{ $v }};{{ end }}", secrets,
       "A=<a&b>;DB_HOST=db.local;EMPTY=;db-port=5432;", ""},
      {"range single var gets the element", "{{ range $v := .list }}{{ $v }}{{ end }}", nested, "123", ""},
      {"range dot", "{{ range .list }}[{{ . }}]{{ end }}", nested, "[1][2][3]", ""},
      {"range else", "{{ range .none }}x{{ else }}empty{{ end }}", Value{{"none", Value::array()}}, "empty", ""},
      {"break and continue", "{{ range .list }}{{ if eq . 2 }}{{ continue }}{{ end }}{{ if eq . 3 }}{{ break }}{{ end }}{{ . }}{{ end }}",
       nested, "1", ""},
      {"with", "{{ with .m }}{{ .a }}{{ .b }}{{ end }}{{ with .n }}x{{ else }}zero{{ end }}", nested, "12zero", ""},
      {"variables and assignment", "{{ $x := .s }}{{ $x = printf \"%s%s\" $x $x }}{{ $x }}{{ $.s }}", nested, "xxx", ""},
      {"trim markers", "a  {{- .s -}}  \n b", nested, "axb", ""},
      {"comment", "a{{/* note */}}b{{- /* trimmed */ -}} c", nested, "abc", ""},
      {"logic", "{{ and 1 0 }} {{ or 0 \"\" \"z\" }} {{ not .t }} {{ and .t .s }}", nested, "0 z false x", ""},
      {"comparisons", "{{ lt 1 2 }} {{ le 2 2 }} {{ gt \"b\" \"a\" }} {{ ge 1.5 2 }} {{ ne .s \"x\" }}", nested,
       "true true true false false", ""},
      {"len", "{{ len .list }} {{ len .m }} {{ len .s }}", nested, "3 2 1", ""},
      {"print and println", "{{ print 1 2 \"a\" \"b\" }}|{{ println .s 3 }}", nested, "1 2ab|x 3\n", ""},
      {"values printed", "{{ .m }} {{ .list }} {{ .t }}", nested, "map[a:1 b:2] [1 2 3] true", ""},
      {"parenthesised field chain", "{{ (index . \"m\").b }}", nested, "2", ""},
      {"tojson of the whole map, html-safe", "{{ tojson . }}", secrets,
       R"({"A":"\u003ca\u0026b\u003e","DB_HOST":"db.local","EMPTY":"","db-port":"5432"})", ""},
      {"fromjson", "{{ $j := fromjson .J }}{{ $j.a }} {{ index $j.l 1 }} {{ $j.big }}", Value{{"J", R"({"a":"b","l":[1,2],"big":2000000})"}},
       "b 2 2e+06", ""},
      {"fromjson failure stops", "x{{ fromjson .J }}", Value{{"J", "{"}}, "", "*"},
      {"unknown function", "{{ nope . }}", secrets, "", "template: t:1: function \"nope\" not defined"},
      {"unclosed action", "{{ .A ", secrets, "", "template: t:1: unclosed action"},
      {"missing end", "{{ if .A }}x", secrets, "", "template: t:1: unexpected EOF in if"},
      {"stray end", "x{{ end }}", secrets, "", "template: t:1: unexpected {{end}}"},
      {"break outside range", "{{ break }}", secrets, "", "template: t:1: {{break}} outside {{range}}"},
      {"field of a text", "{{ .s.x }}", nested, "", "template: t:1:3: executing \"t\" at <.s.x>: can't evaluate field x in type string"},
      {"argument to non-function", "{{ .s 1 }}", nested, "", "template: t:1:3: executing \"t\" at <.s>: can't give argument to non-function .s"},
      {"incomparable", "{{ lt 1 \"a\" }}", nested, "", "template: t:1:3: executing \"t\" at <lt>: error calling lt: incompatible types for comparison"},
      {"undefined variable", "{{ $nope }}", nested, "", "template: t:1:3: executing \"t\" at <$nope>: undefined variable: $nope"},
      {"quoted escapes and raw strings", "{{ \"a\\tb\\u00e9\" }}|{{ `x\\n` }}", nested, "a\tbé|x\\n", ""},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse("t", c.tmpl, testFuncs());
    // A failed Parse leaves its error in out; otherwise out is a placeholder that Execute's result
    // replaces.
    Result<std::string> out = t ? Result<std::string>() : Result<std::string>(tl::unexpected(t.error()));
    if (t) {
      // Has to be set before Execute. It concerns fields: index of a missing key still prints
      // nothing, as the row expecting [] shows.
      t->SetMissingKeyError(true);
      out = t->Execute(c.data);
    }
    if (c.error.empty()) {
      // ASSERT leaves the whole test at the first row with the wrong kind of outcome, so *out is
      // read below only when it holds a value; a mere text mismatch lets later rows run.
      ASSERT_TRUE(out) << c.name << ": " << out.error().text();
      EXPECT_EQ(*out, c.want) << c.name;
    } else {
      ASSERT_FALSE(out) << c.name << ": got " << *out;
      if (c.error != "*") {
        EXPECT_EQ(out.error().text(), c.error) << c.name;
      }
    }
  }
}

// The option is off unless set, so a lookup that fails in the table succeeds here and prints a
// placeholder.
TEST(Template, MissingKeyWithoutTheOptionPrintsNoValue) {
  auto t = Template::Parse("t", "[{{ .X }}]");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t->Execute(Value::object()), "[<no value>]");
}

}  // namespace
}  // namespace kivo::tmpl

/*
 * Checks the template language on small inline texts, then the embedded pages through the same
 * parser. The inline cases pin exact output or a refusal, while the page tests look for fragments,
 * so wording elsewhere on a page can change without breaking them. Page tests pass hostile or
 * surplus values to see what reaches the output.
 */
#include "pkg/kivoproxy/template.hpp"

#include <gtest/gtest.h>

namespace kivo::kivoproxy {
namespace {

TEST(Template, FieldsAndConditionals) {
  // The rows include a missing field, an empty value that counts as false, and nested ifs: with
  // only A set, the inner else is taken and gives "a".
  struct Case {
    const char* text;
    Values values;
    const char* want;
  } cases[] = {
      {"a{{ .X }}b", {{"X", "1"}}, "a1b"},
      {"a{{.X}}b", {}, "ab"},
      {"{{ if .IP }}ip {{ .IP }}{{ else }}none{{ end }}!", {{"IP", "1.2.3.4"}}, "ip 1.2.3.4!"},
      {"{{ if .IP }}ip {{ .IP }}{{ else }}none{{ end }}!", {{"IP", ""}}, "none!"},
      {"{{ if .IP }}ip{{ end }}.", {}, "."},
      {"{{ if .A }}{{ if .B }}ab{{ else }}a{{ end }}{{ end }}", {{"A", "x"}}, "a"},
      {"<{{ .V }}>", {{"V", "<script>\"&'"}}, "<&lt;script&gt;&#34;&amp;&#39;>"},
  };
  for (const auto& c : cases) {
    auto t = Template::Parse("t", c.text);
    // Must abort the test on failure, because the next line dereferences t.
    ASSERT_TRUE(t) << c.text << ": " << t.error().text();
    EXPECT_EQ((*t)->Execute(c.values), c.want) << c.text;
  }
}

TEST(Template, RejectsBrokenText) {
  // The texts cover an unclosed action, an if without end, stray "end" and "else", unsupported
  // actions, a dotted path and an if without a field.
  for (const char* text : {"{{ .X ", "{{ if .X }}a", "a{{ end }}", "{{ else }}", "{{ range .X }}{{ end }}",
                           "{{ .X.Y }}", "{{ printf \"%s\" .X }}", "{{ if }}x{{ end }}"}) {
    EXPECT_FALSE(Template::Parse("t", text)) << text;
  }
}

TEST(StaticPages, EveryPageParsesAndEscapes) {
  for (const char* name : {"401.html", "403.html", "502.html"}) {
    auto data = ReadStaticFile(name);
    ASSERT_TRUE(data) << name;
    auto t = Template::Parse(name, *data);
    ASSERT_TRUE(t) << name << ": " << t.error().text();
    EXPECT_EQ((*t)->Name(), name);
    // The request ID carries markup, so the page must contain "&lt;b&gt;&amp;x" and not the raw
    // "<b>&x".
    std::string page = (*t)->Execute({{"RequestID", "<b>&x"}, {"Error", "<i>boom</i>"}, {"Target", "localhost:1"}});
    EXPECT_TRUE(page.starts_with("<html>")) << name;
    EXPECT_NE(page.find("#&lt;b&gt;&amp;x</p>"), std::string::npos) << name;
    EXPECT_EQ(page.find("<b>&x"), std::string::npos) << name;
    EXPECT_EQ(page.find("{{"), std::string::npos) << name;
  }
  // An unknown name is an error, not an empty page.
  EXPECT_FALSE(ReadStaticFile("404.html"));
}

TEST(StaticPages, FooterEndsWithHashWithoutRequestID) {
  auto t = loadTemplate("401.html");
  // With no RequestID the field renders as nothing, leaving the "#" directly before the closing
  // tag.
  EXPECT_NE(t->Execute({}).find("kivo.sh</a> #</p>"), std::string::npos);
}

TEST(StaticPages, ForbiddenPageShowsAddressOnlyWhenKnown) {
  auto t = loadTemplate("403.html");
  std::string with = t->Execute({{"IP", "203.0.113.9"}, {"RequestID", "r1"}});
  // UserAgent is supplied although the page must not show it; the last check looks for its value.
  std::string without = t->Execute({{"RequestID", "r1"}, {"UserAgent", "curl"}});
  EXPECT_NE(with.find("IP-адреса 203.0.113.9"), std::string::npos);
  EXPECT_EQ(without.find("IP-адреса"), std::string::npos);
  EXPECT_NE(without.find("Разработчик ограничил доступ к этому ресурсу."), std::string::npos);
  EXPECT_EQ(without.find("curl"), std::string::npos);
}

TEST(StaticPages, GatewayPageShowsTargetAndError) {
  auto t = loadTemplate("502.html");
  std::string page = t->Execute({{"Target", "localhost:8080"}, {"Error", "dial tcp: connection refused"},
                                 {"Port", "8080"}, {"Method", "GET"}, {"Path", "/p"}});
  EXPECT_NE(page.find("<b>localhost:8080</b>"), std::string::npos);
  EXPECT_NE(page.find("<span class=\"error\">dial tcp: connection refused</span>"), std::string::npos);
}

}  // namespace
}  // namespace kivo::kivoproxy

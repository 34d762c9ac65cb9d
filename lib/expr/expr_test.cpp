/*
 * Checks the expression engine from the outside: text goes through Compile, the resulting program
 * is run with Eval or Test, and the value, result type or error text is compared with what is
 * expected. Most tests are tables of such rows. Variable values come from PolicyEnv::Vars, which
 * ties a request and its metadata to the declared variables, so those host objects must stay alive
 * until evaluation returns. The remaining tests cover what a table cannot show: agreement between
 * two ways of computing the same thing, ownership of results, size limits, and many threads
 * sharing one program.
 */
#include "lib/expr/expr.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "lib/expr/testenv.hpp"

namespace kivo::expr {
namespace {

using testing::Meta;
using testing::PolicyEnv;
using testing::Req;

// Keeps the environment and the host objects together, so the records that the variables point at
// live as long as the fixture. Expected values across the tables depend on these exact settings;
// the content length of 42, for instance, is what makes several divisors come out as zero.
struct Fixture {
  PolicyEnv pe;
  Req req;
  Meta meta;
  explicit Fixture(bool lookup = false) : pe(lookup) {
    req.method = "POST";
    req.host = "app.example.test:8080";
    req.user_agent = "curl/7.88.1";
    req.remote_addr = "192.0.2.7";
    req.content_length = 42;
    req.url.path = "/api/v1/items";
    req.url.raw_query = "a=1&b=2";
    // Key case matters, since 'accept' must miss. X-Request-Id has two entries, so index 1 is
    // valid and index 2 is the first one out of range.
    req.headers = {{"User-Agent", {"curl/7.88.1"}}, {"X-Request-Id", {"r-1", "r-2"}}, {"Accept", {"*/*"}}};
    // 2026-01-02 03:04:05 UTC, a Friday; shown at +02:00.
    meta.time = Time{1767323045LL * 1000000000LL + 250000000, 7200};
    meta.request_id = "r-1";
  }
  // Compiles afresh on each call and returns compile and evaluation failures through the same
  // Result. The variables die on return, which is fine because Eval returns only values that own
  // what they hold.
  Result<Value> Run(std::string_view text) {
    auto p = Compile(text, pe.env);
    if (!p) return Fail(p.error());
    auto vars = pe.Vars(req, meta);
    return p->Eval(vars);
  }
};

TEST(Expr, Values) {
  struct Case {
    const char* text;
    const char* want;  // DebugString of the value
  };
  // Many rows are chosen so that a wrong parse gives a different answer. 10 - 4 - 3 is 3 but would
  // be 9 if grouped from the right, and "true || false && false" would be false if read left to
  // right. Integer division truncates toward zero: -7 / 2 is -3 and -7 % 3 is -1, so -3 * 2 + -1
  // gives back -7. The length of 'héllo' is 6 because é takes two bytes in UTF-8.
  const Case cases[] = {
      // literals and escapes
      {"1", "1"},
      {"9223372036854775807", "9223372036854775807"},
      {"1.5", "1.5"},
      {"2e3", "2000.0"},
      {"true", "true"},
      {"'single'", "\"single\""},
      {"\"double\"", "\"double\""},
      {R"("a\"b\'c\\d")", R"("a\"b'c\\d")"},
      {R"('tab\tnl\ncr\r')", R"("tab\x09nl\x0acr\x0d")"},
      {R"("\x41\u00e9\u20ac")", "\"A\xc3\xa9\xe2\x82\xac\""},
      {R"("nul\0end")", R"("nul\x00end")"},
      // precedence and associativity
      {"1 + 2 * 3", "7"},
      {"(1 + 2) * 3", "9"},
      {"10 - 4 - 3", "3"},
      {"100 / 10 / 5", "2"},
      {"7 % 3", "1"},
      {"-7 / 2", "-3"},
      {"-7 % 3", "-1"},
      {"- -3", "3"},
      {"2 + 3 == 5", "true"},
      {"true || false && false", "true"},
      {"(true || false) && false", "false"},
      {"not 1 == 2", "true"},
      {"!false && true", "true"},
      {"not true or true", "true"},
      {"true and not false", "true"},
      // int/float promotion
      {"1 + 0.5", "1.5"},
      {"3 / 2.0", "1.5"},
      {"1 == 1.0", "true"},
      {"2 > 1.5", "true"},
      {"Half(3)", "1.5"},
      {"[1, 2.5]", "[1.0, 2.5]"},
      // strings
      {"'ab' + 'cd'", "\"abcd\""},
      {"'abc' < 'abd'", "true"},
      {"'b' > 'abc'", "true"},
      {"req.URL.Path startsWith '/api/'", "true"},
      {"req.URL.Path endsWith 'items'", "true"},
      {"req.UserAgent contains 'curl'", "true"},
      {"req.UserAgent matches '^curl/[0-9.]+$'", "true"},
      {"req.URL.Path matches 'v[2-9]'", "false"},
      {"len('héllo')", "6"},
      // records, maps, lists
      {"req.Method == 'POST'", "true"},
      {"req.Method", "\"POST\""},
      {"req.ContentLength * 2", "84"},
      {"req.Headers['User-Agent'][0] == req.UserAgent", "true"},
      {"req.Headers['X-Request-Id'][1]", "\"r-2\""},
      {"req.Headers['user-agent']", "[]"},
      {"len(req.Headers['Missing'])", "0"},
      // elements of a list or map made during evaluation outlive it (values past the inline size)
      {"['an element longer than inline storage', 'b'][0]", "\"an element longer than inline storage\""},
      {"['an element longer than inline storage'][0] startsWith 'an element'", "true"},
      {"req.Headers['Accept'][0] + ' and a tail longer than inline storage'",
       "\"*/* and a tail longer than inline storage\""},
      {"len(req.Headers)", "3"},
      {"'Accept' in req.Headers", "true"},
      {"'accept' in req.Headers", "false"},
      {"req.Method in ['GET', 'POST']", "true"},
      {"3 in [1, 2]", "false"},
      {"2.0 in [1, 2]", "true"},
      {"'*/*' in req.Headers['Accept']", "true"},
      {"meta.RequestID", "\"r-1\""},
      // time: 2026-01-02 05:04:05 at +02:00, a Friday
      {"meta.Time.Unix()", "1767323045"},
      {"meta.Time.Hour()", "5"},
      {"meta.Time.Minute()", "4"},
      {"meta.Time.Second()", "5"},
      {"meta.Time.Weekday()", "5"},
      {"meta.Time.Year() * 10000 + meta.Time.Month() * 100 + meta.Time.Day()", "20260102"},
      {"meta.Time == meta.Time", "true"},
      // functions
      {"TimeNow()", "\"2026-01-02T03:04:05Z\""},
      {"IsIP(req.RemoteAddr)", "true"},
      {"RandInt(5, 6)", "5"},
      // short-circuit: the right side would fail
      {"false && 1 / 0 == 1", "false"},
      {"true || req.Headers['X'][5] == 'x'", "true"},
      {"false and Throws()", "false"},
  };
  Fixture fx;
  for (const auto& c : cases) {
    auto v = fx.Run(c.text);
    // The error is read only when the assertion fails, the one case in which there is an error. A
    // failure here ends the whole test, so later rows are not run.
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().text();
    EXPECT_EQ(v->DebugString(), c.want) << c.text;
    // The unboxed boolean path agrees: true exactly when the value is the boolean true.
    auto p = Compile(c.text, fx.pe.env);
    // The program needs no check because Run has just compiled the same text. The temporary
    // variables last until Test returns, and a bool keeps no reference to them.
    auto t = p->Test(fx.pe.Vars(fx.req, fx.meta));
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().text();
    // A string value prints with quotes, so only the boolean prints as bare true. Rows of other
    // types, such as "1", must make Test return false and not an error.
    EXPECT_EQ(*t, std::string_view(c.want) == "true") << c.text;
  }
}

// Indexing a map field through its lookup gives what indexing the whole map gives.
TEST(Expr, MapLookupAgreesWithTheWholeMap) {
  // Covers present and missing keys, the "in" operator and an index that fails in both fixtures.
  // In the last row the length of the Accept list is 1, which picks "r-2", and the sum is
  // "r-2curl/7.88.1".
  const char* cases[] = {
      "req.Headers['Accept']",
      "req.Headers['X-Request-Id'][1]",
      "req.Headers['X-Request-Id'][2]",
      "req.Headers['Missing']",
      "req.Headers['accept']",
      "len(req.Headers['X-Request-Id'])",
      "'Accept' in req.Headers",
      "'accept' in req.Headers",
      "req.Headers['User-Agent'][0] == req.UserAgent",
      "req.Headers[req.Headers['Accept'][0]]",
      "req.Headers['X-Request-Id'][len(req.Headers['Accept'])] + req.Headers['User-Agent'][0]",
  };
  Fixture plain;
  // Holds the same request as the plain fixture and differs only in the flag given to PolicyEnv,
  // so any difference in results comes from the lookup path.
  Fixture looked(true);
  for (const char* text : cases) {
    auto a = plain.Run(text);
    auto b = looked.Run(text);
    // Must come first: once both sides are known to have succeeded or failed together, checking
    // only one of them below is enough.
    ASSERT_EQ(a.has_value(), b.has_value()) << text;
    if (a) {
      EXPECT_EQ(a->DebugString(), b->DebugString()) << text;
    } else {
      EXPECT_EQ(a.error().text(), b.error().text()) << text;
    }
  }
  // Without this check the comparison would also pass if both fixtures had taken the same path.
  EXPECT_FALSE(looked.req.looked_up.empty()) << "the lookup was not used";
  // A record with no object finds nothing.
  auto p = Compile("len(req.Headers['Accept']) == 0 && !('Accept' in req.Headers)", looked.pe.env);
  ASSERT_TRUE(p.has_value());
  // Eval wants one value per declared variable, in declaration order, so the metadata record is
  // passed although the expression never uses it.
  std::vector<Value> empty = {Value::Zero(Type::Record(looked.pe.req_type)), Value::Zero(Type::Record(looked.pe.meta_type))};
  auto v = p->Eval(empty);
  ASSERT_TRUE(v.has_value()) << v.error().text();
  EXPECT_TRUE(v->AsBool());
}

// A call whose constant arguments were bound at compile time gives what the general call gives.
TEST(Expr, BoundCallsAgreeWithTheGeneralForm) {
  Fixture fx;
  // The method is "POST", so the list has prefixes shorter than it, equal to it and longer than
  // it, as well as one that differs only in case.
  const char* prefixes[] = {"PO", "POST", "POSTS", "", "GET", "p"};
  for (const char* prefix : prefixes) {
    // The counter keeps growing over the loop, so each round measures from its own starting value.
    const int before = fx.pe.binds->load();
    auto bound = fx.Run(fmt::format("HasPrefix(req.Method, '{}')", prefix));
    EXPECT_EQ(fx.pe.binds->load(), before + 1) << prefix;
    // The concatenation yields the same text but does not count as a constant argument, so this
    // call goes through the general implementation and the counter must not move.
    auto general = fx.Run(fmt::format("HasPrefix(req.Method, '' + '{}')", prefix));
    EXPECT_EQ(fx.pe.binds->load(), before + 1) << "an argument that is not a constant is not bound";
    ASSERT_TRUE(bound.has_value() && general.has_value()) << prefix;
    EXPECT_EQ(bound->AsBool(), general->AsBool()) << prefix;
    // Compares with the standard library too, because the two forms could agree and both be wrong.
    EXPECT_EQ(bound->AsBool(), std::string_view("POST").starts_with(prefix)) << prefix;
  }
}

// Values returned by Eval own their text: the record they were read from may go away.
TEST(Expr, ResultsOwnTheTextTheyHold) {
  PolicyEnv pe;
  // Makes each text at least 43 bytes long, beyond the inline storage of common std::string
  // implementations, so the bytes sit in heap memory that is freed with the record.
  const std::string tail(40, 'x');
  const char* texts[] = {"req.Method", "req.URL.Path", "[req.Host, req.UserAgent]", "req.Headers['Accept']",
                         "req.Headers", "meta.RequestID"};
  for (const char* text : texts) {
    auto p = Compile(text, pe.env);
    ASSERT_TRUE(p.has_value()) << text;
    // Declared outside the inner block so that the value outlives the request and metadata it was
    // read from.
    Result<Value> v;
    std::string want;
    {
      auto r = std::make_unique<Req>();
      auto m = std::make_unique<Meta>();
      r->method = "METHOD-" + tail;
      r->host = "host-" + tail;
      r->user_agent = "agent-" + tail;
      r->url.path = "/path-" + tail;
      r->headers = {{"Accept", {"accept-" + tail}}};
      m->request_id = "id-" + tail;
      v = p->Eval(pe.Vars(*r, *m));
      ASSERT_TRUE(v.has_value()) << text;
      // Taken while the host objects still exist, as an independent copy to compare with after
      // they are gone.
      want = v->DebugString();
      // Assigning the same length overwrites the existing buffer, so a result still pointing into
      // the method would now show question marks.
      r->method.assign(r->method.size(), '?');  // reused memory must not show through either
    }
    // Borrows also looks inside lists and maps, which matters for the list literal and the headers
    // rows.
    EXPECT_FALSE(v->Borrows()) << text;
    EXPECT_EQ(v->DebugString(), want) << text;
  }
}

TEST(Expr, CompileErrors) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Columns start at 1 and point at the offending token: the member name in "req.Nope" (5), the
  // operator in "1 && true" (3). When the text ends too early the column is one past the last
  // character, so "1 +" reports 4. A newline restarts the column, which puts "nope" in the
  // two-line row at 2:3.
  const Case cases[] = {
      {"", "1:1: unexpected end of expression"},
      {"nope", "1:1: unknown name \"nope\""},
      {"req.Nope", "1:5: Request has no member \"Nope\""},
      {"req.URL.Nope", "1:9: URL has no member \"Nope\""},
      {"req.Method.Length", "1:12: string has no member \"Length\""},
      {"Missing()", "1:1: unknown function \"Missing\""},
      {"IsIP(42)", "1:6: argument 1 of IsIP must be string, not int"},
      {"IsIP('a', 'b')", "1:1: IsIP takes 1 argument, got 2"},
      {"RandInt(1)", "1:1: RandInt takes 2 arguments, got 1"},
      {"1 +", "1:4: unexpected end of expression"},
      {"(1 + 2", "1:7: expected \")\", found end of expression"},
      {"1 2", "1:3: unexpected number"},
      {"req.Method == 1", "1:12: operator == cannot compare string with int"},
      {"1 < 2 < 3", "1:7: comparisons do not chain; use parentheses"},
      {"'a' - 'b'", "1:5: operator - cannot combine string and string"},
      {"1.5 % 2", "1:5: operator % needs ints"},
      {"!1", "1:1: operator ! needs bool operands, not int"},
      {"1 && true", "1:3: operator && needs bool operands, not int"},
      {"req.Method or true", "1:12: operator || needs bool operands, not string"},
      {"req.Headers[0]", "1:12: map key must be a string, not int"},
      {"req.Headers['A']['0']", "1:17: list index must be an int, not string"},
      {"req.Method[0]", "1:11: string cannot be indexed"},
      {"req.Method matches '('", "1:20: bad pattern: missing ): ("},
      {"req.Method matches req.Host", "1:20: operator matches needs a string literal pattern"},
      {"1 in req.Headers", "1:3: map keys are strings, not int"},
      {"'a' in req.Method", "1:5: operator in needs a list or map, not string"},
      {"'a' in [1]", "1:5: operator in cannot look for string in list(int)"},
      {"[]", "1:1: an empty list literal has no element type"},
      {"['a', 1]", "1:7: list elements must share a type: int among string"},
      {"'abc", "1:1: unterminated string"},
      {"'\\q'", "1:2: unknown escape \\q"},
      {"'\\x4'", "1:2: bad \\x escape"},
      {"'\\ud800'", "1:2: bad \\u escape (surrogate)"},
      {"99999999999999999999", "1:1: integer 99999999999999999999 out of range"},
      {"1e999", "1:1: float 1e999 out of range"},
      {"1e", "1:2: malformed number exponent"},
      {"12abc", "1:3: malformed number"},
      {"a $ b", "1:3: unexpected character \"$\""},
      {"1 < 2 == true", "1:7: comparisons do not chain; use parentheses"},
      {"'it''s'", "1:5: unexpected string"},
      {"1 $ 2", "1:3: unexpected character \"$\""},
      {"meta.Time.Hour", "1:15: expected \"(\", found end of expression"},
      {"meta.Time.Week()", "1:11: time has no method \"Week\""},
      {"meta.Time == 1", "1:11: operator == cannot compare time with int"},
      {"len(1)", "1:1: len needs a string, list or map, not int"},
      {"req.Method ==\n  nope", "2:3: unknown name \"nope\""},
      {"in", "1:1: unexpected \"in\""},
      {"req.URL()", "1:8: Request.URL is not a function"},
      {"req.()", "1:5: expected a member name, found \"(\""},
  };
  PolicyEnv pe;
  for (const auto& c : cases) {
    auto p = Compile(c.text, pe.env);
    ASSERT_FALSE(p.has_value()) << c.text;
    // The whole message is compared, so any change to its wording or position has to be made in
    // this table as well.
    EXPECT_EQ(p.error().text(), c.want) << c.text;
  }
}

TEST(Expr, LimitsAreCompileErrors) {
  PolicyEnv pe;
  // 200 nested parentheses are well past kMaxDepth, which is 64.
  std::string deep(200, '(');
  deep += "1" + std::string(200, ')');
  auto p = Compile(deep, pe.env);
  ASSERT_FALSE(p.has_value());
  EXPECT_NE(p.error().text().find("nested too deeply"), std::string::npos) << p.error().text();
  for (std::string prefix : {"!", "-", "not "}) {
    std::string s;
    for (int i = 0; i < 500; ++i) s += prefix;
    // Each operand has the type its operator accepts, so the refusal comes from the 500 prefixes
    // and not from a type error.
    EXPECT_FALSE(Compile(s + (prefix == "-" ? "1" : "true"), pe.env).has_value()) << prefix;
  }
  // Two bytes over the limit. Apart from its length this is the valid program "1" behind spaces.
  EXPECT_FALSE(Compile(std::string(kMaxTextLength + 1, ' ') + "1", pe.env).has_value());
  // Operator chains: fine up to the height bound, refused past it (evaluation recurses per level).
  for (const char* op : {"+", " || ", " && ", "*", "-"}) {
    // Logical operators take only booleans and the arithmetic ones here take numbers, so the
    // operand is chosen to keep the chain well typed.
    const bool logical = std::string(op).find('|') != std::string::npos || std::string(op).find('&') != std::string::npos;
    const std::string term = logical ? "true" : "1";
    std::string chain = term;
    // Adds 255 operators, giving 256 operands, and this must still compile. It also shows that
    // chains count toward tree height and not toward the nesting limit of 64. One more operator
    // crosses kMaxTreeHeight.
    for (int i = 1; i < kMaxTreeHeight; ++i) chain += op + term;
    auto ok = Compile(chain, pe.env);
    ASSERT_TRUE(ok.has_value()) << op << ": " << ok.error().text();
    chain += op + term;
    auto bad = Compile(chain, pe.env);
    ASSERT_FALSE(bad.has_value()) << op;
    EXPECT_NE(bad.error().text().find("expression too deep"), std::string::npos) << bad.error().text();
  }
  std::string index = "req.Headers['a']";
  // Each round wraps the text in one more list literal and indexes it, so the brackets end up
  // nested 300 deep.
  for (int i = 0; i < 300; ++i) index = "[" + index + "][0]";
  EXPECT_FALSE(Compile(index, pe.env).has_value());
}

TEST(Expr, EvaluationErrors) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Operands are taken from the content length of 42, so the failure depends on a value known only
  // at evaluation: 42 - 42 is 0, 42 - 40 is 2, 42 - 43 is -1. The smallest int is written as
  // -9223372036854775807 - 1 because its digits alone do not fit 64 bits as a literal. Dividing it
  // by -1 would give 2^63, one more than the largest int. A negative index is out of range and
  // does not count from the end.
  const Case cases[] = {
      {"1 / (req.ContentLength - 42)", "1:3: division by zero"},
      {"1 % (req.ContentLength - 42)", "1:3: division by zero"},
      {"1.0 / (req.ContentLength - 42)", "1:5: division by zero"},
      {"9223372036854775807 + req.ContentLength", "1:21: integer overflow"},
      {"-9223372036854775807 - req.ContentLength", "1:22: integer overflow"},
      {"9223372036854775807 * (req.ContentLength - 40)", "1:21: integer overflow"},
      {"(-9223372036854775807 - 1) / (req.ContentLength - 43)", "1:28: integer overflow"},
      {"-(-9223372036854775807 - 1)", "1:1: integer overflow"},
      {"req.Headers['X-Request-Id'][2]", "1:28: index 2 out of range (length 2)"},
      {"req.Headers['Nope'][0]", "1:20: index 0 out of range (length 0)"},
      {"[1, 2][0 - 1]", "1:7: index -1 out of range (length 2)"},
      {"RandInt(0, 2000000)", "1:1: RandInt: span too wide"},
      {"Throws()", "evaluation failed: native failure"},
  };
  Fixture fx;
  for (const auto& c : cases) {
    // Compiling apart from evaluating proves that the text is accepted and that the error arises
    // only when it runs.
    auto p = Compile(c.text, fx.pe.env);
    ASSERT_TRUE(p.has_value()) << c.text << ": " << p.error().text();
    auto vars = fx.pe.Vars(fx.req, fx.meta);
    auto v = p->Eval(vars);
    ASSERT_FALSE(v.has_value()) << c.text << " gave " << v->DebugString();
    EXPECT_EQ(v.error().text(), c.want) << c.text;
    // Test must report the same error as Eval, even for expressions that are not boolean, and must
    // not turn a failure into false.
    auto t = p->Test(vars);
    ASSERT_FALSE(t.has_value()) << c.text;
    EXPECT_EQ(t.error().text(), c.want) << c.text;
  }
  // (-2^63) % -1 is 0, not a trap.
  auto v = fx.Run("(-9223372036854775807 - 1) % (req.ContentLength - 43)");
  ASSERT_TRUE(v.has_value());
  // The remainder fits although the matching quotient does not, so this succeeds where the
  // division row above reports an overflow.
  EXPECT_EQ(v->AsInt(), 0);
}

TEST(Expr, ResultTypesAndEmptyRecords) {
  PolicyEnv pe;
  struct Case {
    const char* text;
    const char* type;
  };
  // The type is known from compilation alone; nothing is evaluated here. Mixing int and float
  // gives float, and a record type goes by its own name.
  const Case cases[] = {{"1", "int"},
                        {"1 + 1.0", "float"},
                        {"req.Headers", "map(list(string))"},
                        {"req.URL", "URL"},
                        {"meta.Time", "time"},
                        {"req.Method != ''", "bool"}};
  for (const auto& c : cases) {
    auto p = Compile(c.text, pe.env);
    ASSERT_TRUE(p.has_value()) << c.text;
    EXPECT_EQ(p->ResultType().Name(), c.type) << c.text;
  }
  // A record variable with no object reads every field as empty.
  auto p = Compile("req.URL.Path == '' && req.ContentLength == 0 && len(req.Headers) == 0", pe.env);
  ASSERT_TRUE(p.has_value());
  std::vector<Value> empty = {Value::Zero(Type::Record(pe.req_type)), Value::Zero(Type::Record(pe.meta_type))};
  auto v = p->Eval(empty);
  ASSERT_TRUE(v.has_value()) << v.error().text();
  EXPECT_TRUE(v->AsBool());
  // Too few values must come back as an error, before a variable's slot is read past the end of
  // the span.
  EXPECT_FALSE(p->Eval(std::span<const Value>()).has_value()) << "wrong variable count";
}

TEST(Expr, LiveRecordFieldsAreReadAtEvaluation) {
  Fixture fx;
  auto p = Compile("req.URL.Path == '/new/a'", fx.pe.env);
  ASSERT_TRUE(p.has_value());
  // These values refer to the fixture's request and do not copy its fields, so the same vector
  // serves both evaluations below.
  auto vars = fx.pe.Vars(fx.req, fx.meta);
  EXPECT_FALSE(p->Eval(vars)->AsBool());
  fx.req.url.path = "/new/a";  // same object, changed after the variables were bound
  EXPECT_TRUE(p->Eval(vars)->AsBool());
}

TEST(Expr, TimeBeforeEpochAndNegativeOffset) {
  PolicyEnv pe;
  Req r;
  Meta m;
  m.time = Time{-1, -3600};  // 1969-12-31 23:59:59.999999999 UTC, shown at -01:00
  auto vars = pe.Vars(r, m);
  struct Case {
    const char* text;
    int64_t want;
  };
  // Instants before 1970 must round down: -1 nanosecond is second -1, where truncation would give
  // 0. With the offset, -1 - 3600 is -3601 seconds, which is second 82799 of the previous day, or
  // 22:59:59. That day is a Wednesday, hence 3. Unix() ignores the offset.
  const Case cases[] = {{"meta.Time.Unix()", -1},       {"meta.Time.Hour()", 22},   {"meta.Time.Second()", 59},
                        {"meta.Time.Weekday()", 3},     {"meta.Time.Year()", 1969}, {"meta.Time.Day()", 31}};
  for (const auto& c : cases) {
    auto p = Compile(c.text, pe.env);
    ASSERT_TRUE(p.has_value());
    auto v = p->Eval(vars);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->AsInt(), c.want) << c.text;
  }
}

TEST(Expr, ManyThreadsEvaluateOneProgram) {
  PolicyEnv pe;
  // Compiled once and shared by all the threads, so its literal list and its compiled pattern are
  // used concurrently.
  auto p = Compile("req.Method in ['GET', 'HEAD'] && req.URL.Path matches '^/t/[0-9]+$' && req.ContentLength % 2 == 0",
                   pe.env);
  ASSERT_TRUE(p.has_value());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop goes on changing it. Everything else
    // is captured by reference and must outlive the threads.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        Req r;
        Meta m;
        r.url.path = "/t/" + std::to_string(i);
        // The path matches the pattern for every i, and the method keeps its default, which must
        // be GET or HEAD for the expected values to hold. Only the parity decides: t = 3 and i = 5
        // give 8, so true, while i = 6 gives 9, so false.
        r.content_length = t + i;
        auto vars = pe.Vars(r, m);
        auto v = p->Eval(vars);
        // A failed evaluation counts as wrong, and testing it first keeps the value from being
        // read when there is none.
        if (!v || v->AsBool() != ((t + i) % 2 == 0)) wrong.fetch_add(1);
      }
    });
  }
  // Joining comes before the counter is read and before the program and environment go out of
  // scope. Destroying a thread that is still joinable would end the process.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace kivo::expr

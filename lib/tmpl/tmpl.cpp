/*
 * Parses text with double-brace actions into a tree of nodes and runs that tree against a JSON
 * value to produce a string. Template::Parse drives Parser, which splits text from actions, has
 * Lexer turn an action into tokens, and builds pipes of commands and operands. Template::Execute
 * creates a fresh Exec, which walks the nodes and appends to one output string. Its variable stack
 * carries state between nodes, and blocks cut it back to the size they found. Errors travel up as
 * Result values, and the first one ends the parse or the run.
 */
#include "lib/tmpl/tmpl.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

#include <fmt/format.h>

#include "lib/text/number.hpp"
#include "lib/text/quote.hpp"

namespace kivo::tmpl {

// ---------------------------------------------------------------- syntax tree

struct Pipe;

// One value or function name inside a command. The kind decides which members count: name for
// Variable and Ident, literal for Literal, sub for Sub. A chain can follow Field, Variable and
// Sub, so "$x.a.b" is a Variable named "$x" with the fields a and b.
struct Operand {
  enum Kind { Dot, Field, Variable, Ident, Literal, Sub } kind = Dot;
  std::string name;                 // variable or function name
  std::vector<std::string> fields;  // chain applied after the term
  Value literal;
  std::shared_ptr<Pipe> sub;
  std::string src;  // as written, for messages
  int line = 1, col = 1;
};

// The first operand is a function or a plain value, and the rest are its arguments: printf "%d" 3
// has three operands. The parser does not produce an empty command, so Exec reads the front
// operand without a check.
struct Command {
  std::vector<Operand> operands;
};

// Commands joined by "|", where the result of one becomes the last argument of the next. The names
// in decls keep their dollar sign; two of them are accepted just in a range.
struct Pipe {
  std::vector<std::string> decls;
  bool assign = false;  // "=" instead of ":="
  std::vector<Command> cmds;
  int line = 1;
};

// A piece of the template. Text uses text; Action, If, Range and With use pipe. An "else if" is
// stored as a single If node inside the outer node's else_list, so Exec needs no case for it.
struct Node {
  enum Kind { List, Text, Action, If, Range, With, Break, Continue } kind = List;
  std::string text;
  std::shared_ptr<Pipe> pipe;
  std::vector<std::shared_ptr<Node>> list;       // body (List: children)
  std::vector<std::shared_ptr<Node>> else_list;  // else branch
  int line = 1;
};

namespace {

// Names a type for error messages. Signed and unsigned integers are both "int".
std::string typeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "nil";
    case Value::value_t::object: return "map[string]interface {}";
    case Value::value_t::array: return "[]interface {}";
    case Value::value_t::string: return "string";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_float: return "float64";
    default: return "int";
  }
}

// Byte order, so that ranges and printed maps come out the same whatever order the object keeps
// its keys in.
std::vector<std::string> sortedKeys(const Value& obj) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Inserts the keys again in sorted order at each depth, which shows in the result if the object
// type keeps insertion order. Arrays keep their element order.
Value sortedCopy(const Value& v) {
  if (v.is_object()) {
    Value out = Value::object();
    for (const auto& k : sortedKeys(v)) out[k] = sortedCopy(v.at(k));
    return out;
  }
  if (v.is_array()) {
    Value out = Value::array();
    for (const auto& item : v) out.push_back(sortedCopy(item));
    return out;
  }
  return v;
}

// Works in place and recurses into arrays and objects. Integers beyond 2^53 can lose their last
// digits: 9007199254740993 becomes 9007199254740992.
void numbersToDouble(Value& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) v = v.get<double>();
  else if (v.is_structured()) for (auto& item : v) numbersToDouble(item);
}

// Decides if, with, and, or, and not. Null, false, zero, the empty string and empty containers are
// false. Strings go by length alone, so "0" and "false" are true.
bool truth(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return false;
    case Value::value_t::boolean: return v.get<bool>();
    case Value::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Value::value_t::number_float: return v.get<double>() != 0;
    case Value::value_t::number_integer: return v.get<int64_t>() != 0;
    case Value::value_t::number_unsigned: return v.get<uint64_t>() != 0;
    case Value::value_t::array:
    case Value::value_t::object: return !v.empty();
    default: return false;
  }
}

// ---------------------------------------------------------------- lexer

struct Token {
  // A chain such as ".a.b" is a single Field token, not one per name. A token list ends in End, so
  // the parser can look at the current token without testing the length.
  enum Kind { Field, Dot, Var, Ident, String, Number, LParen, RParen, Pipe, Declare, Assign, Comma, End } kind;
  std::string text;                 // identifier, variable name, string value, number text
  std::vector<std::string> fields;  // Field tokens and chains after Var/RParen
  int col = 0;
  std::string src;
};

// The cast matters because isalpha is undefined for negative values, which a plain char can hold
// for bytes above 127.
bool identStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool identChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

class Lexer {
 public:
  // Keeps a view, so the source must outlive the lexer. col0 is the column of the first byte and
  // is added to token offsets, so that messages count from the start of the template line.
  Lexer(std::string_view s, int col0) : s_(s), col0_(col0) {}

  // Skips white space, lets next() consume one token, and cuts src from the bytes it moved over.
  // An empty action yields just the End token, a list of size 1 that nextAction reports as a
  // missing value.
  Result<std::vector<Token>> Run() {
    std::vector<Token> out;
    while (true) {
      while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
      if (i_ >= s_.size()) break;
      size_t start = i_;
      auto t = next();
      if (!t) return Fail(t.error());
      t->col = col0_ + static_cast<int>(start);
      t->src = std::string(s_.substr(start, i_ - start));
      out.push_back(std::move(*t));
    }
    out.push_back(Token{Token::End});
    return out;
  }

 private:
  // ".A.B" starting at i_ (which is at '.'); returns the names.
  std::vector<std::string> chain() {
    // A dot is taken only if a name can start right after it. In ".a.5" the chain stops after a,
    // and ".5" is then read as a number.
    std::vector<std::string> names;
    while (i_ < s_.size() && s_[i_] == '.' && i_ + 1 < s_.size() && identStart(s_[i_ + 1])) {
      size_t b = ++i_;
      while (i_ < s_.size() && identChar(s_[i_])) ++i_;
      names.emplace_back(s_.substr(b, i_ - b));
    }
    return names;
  }

  Result<Token> next() {
    char c = s_[i_];
    if (c == '.') {
      // The byte after the dot selects the token: ".a" is a field, ".5" a number, and anything
      // else leaves a lone dot, the current value.
      if (i_ + 1 < s_.size() && identStart(s_[i_ + 1])) {
        Token t{Token::Field};
        t.fields = chain();
        return t;
      }
      if (i_ + 1 < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_ + 1]))) return number();
      ++i_;
      return Token{Token::Dot};
    }
    if (c == '$') {
      // The dollar sign stays in the text. A lone "$" is therefore a variable name too, the one
      // that Exec binds to the whole data before it starts.
      size_t b = i_++;
      while (i_ < s_.size() && identChar(s_[i_])) ++i_;
      Token t{Token::Var};
      t.text = std::string(s_.substr(b, i_ - b));
      t.fields = chain();
      return t;
    }
    if (identStart(c)) {
      size_t b = i_;
      while (i_ < s_.size() && identChar(s_[i_])) ++i_;
      // No chain is read here, so "f.x" becomes the function f followed by a separate operand
      // ".x".
      Token t{Token::Ident};
      t.text = std::string(s_.substr(b, i_ - b));
      return t;
    }
    if (c == '"') return quoted();
    if (c == '`') {
      // Raw strings have no escapes and may span lines; the bytes between the backquotes are taken
      // as they are.
      size_t e = s_.find('`', i_ + 1);
      if (e == std::string_view::npos) return Fail("unterminated raw quoted string");
      Token t{Token::String};
      t.text = std::string(s_.substr(i_ + 1, e - i_ - 1));
      i_ = e + 1;
      return t;
    }
    // A sign belongs to a number only when a digit or a dot follows. Any other sign reaches the
    // error at the end, since there are no arithmetic operators.
    if (std::isdigit(static_cast<unsigned char>(c)) || ((c == '-' || c == '+') && i_ + 1 < s_.size() &&
                                                        (std::isdigit(static_cast<unsigned char>(s_[i_ + 1])) ||
                                                         s_[i_ + 1] == '.'))) {
      return number();
    }
    ++i_;
    switch (c) {
      case '(': return Token{Token::LParen};
      case ')': {
        // Fields after a closing parenthesis apply to the result of the group, as in (index .
        // "a").b, so they travel on this token until parseOperand picks them up.
        Token t{Token::RParen};
        t.fields = chain();
        return t;
      }
      case '|': return Token{Token::Pipe};
      case ',': return Token{Token::Comma};
      case '=': return Token{Token::Assign};
      case ':':
        if (i_ < s_.size() && s_[i_] == '=') {
          ++i_;
          return Token{Token::Declare};
        }
        return Fail("expected :=");
    }
    return Failf("unexpected {} in command", text::QuoteRune(static_cast<unsigned char>(c)));
  }

  Result<Token> number() {
    size_t b = i_;
    if (s_[i_] == '+' || s_[i_] == '-') ++i_;
    // Takes letters and digits greedily and leaves the judgement to parseNumber: "12abc" becomes
    // one bad number instead of a number and a name. A sign inside is accepted just after an e, as
    // in "1e-3".
    while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '.' || s_[i_] == '_' ||
                              ((s_[i_] == '+' || s_[i_] == '-') && (s_[i_ - 1] == 'e' || s_[i_ - 1] == 'E')))) {
      ++i_;
    }
    Token t{Token::Number};
    t.text = std::string(s_.substr(b, i_ - b));
    return t;
  }

  // Starts on the opening quote and leaves i_ after the closing one. A bare line break ends the
  // string with an error, while the escape \n is fine.
  Result<Token> quoted() {
    std::string out;
    ++i_;
    while (true) {
      if (i_ >= s_.size() || s_[i_] == '\n') return Fail("unterminated quoted string");
      char c = s_[i_++];
      if (c == '"') break;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return Fail("unterminated quoted string");
      char e = s_[i_++];
      switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'v': out += '\v'; break;
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case '\'': out += '\''; break;
        case 'x':
        case 'u':
        case 'U': {
          size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          // Checked before the loop, which then reads n bytes without further tests.
          if (i_ + n > s_.size()) return Fail("invalid syntax in quoted string");
          uint32_t cp = 0;
          for (size_t k = 0; k < n; ++k) {
            char h = s_[i_ + k];
            if (!std::isxdigit(static_cast<unsigned char>(h))) return Fail("invalid syntax in quoted string");
            // Each digit shifts the value by four bits: "\x4a" gives 4 * 16 + 10 = 74, the letter
            // J.
            cp = cp * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(h)) ? h - '0'
                                                                                             : (std::tolower(h) - 'a' + 10));
          }
          i_ += n;
          if (e == 'x') out += static_cast<char>(cp);
          else text::AppendRune(out, cp);
          break;
        }
        default: return Fail("invalid syntax in quoted string");
      }
    }
    Token t{Token::String};
    t.text = std::move(out);
    return t;
  }

  std::string_view s_;
  // Offset of the next unread byte; the token readers move it past what they take.
  size_t i_ = 0;
  int col0_;
};

// Drops underscores, then tries an integer and falls back to a double. Base 0 makes "0x1f" 31 and
// "017" 15. An integer too large for 64 bits fails with ERANGE and becomes a double, so
// 9223372036854775808 parses but is no longer exact in general.
Result<Value> parseNumber(const std::string& s) {
  std::string t;
  for (char c : s) if (c != '_') t += c;
  const char* b = t.c_str();
  char* e = nullptr;
  // The letter e marks an exponent only outside hexadecimal: without the 0x tests, "0x1e" would
  // skip the integer path and come out as a double.
  bool is_float = t.find_first_of(".eE") != std::string::npos && t.find("0x") == std::string::npos &&
                  t.find("0X") == std::string::npos;
  // strtoll sets errno on failure but does not clear it on success, so an old value would look
  // like an overflow.
  errno = 0;
  if (!is_float) {
    long long v = std::strtoll(b, &e, 0);
    if (e && *e == '\0' && errno == 0) return Value(static_cast<int64_t>(v));
  }
  errno = 0;
  double d = std::strtod(b, &e);
  if (e && *e == '\0' && errno == 0 && !t.empty()) return Value(d);
  return Failf("bad number syntax: \"{}\"", s);
}

// ---------------------------------------------------------------- parser

class Parser {
 public:
  // Holds a view of the text and a reference to the functions, so both must outlive Run. The
  // finished tree owns its strings and needs neither.
  Parser(std::string name, std::string_view text, const FuncMap& funcs) : name_(std::move(name)), s_(text), funcs_(funcs) {}

  Result<std::shared_ptr<Node>> Run() {
    auto root = std::make_shared<Node>();
    std::string stop;
    // A list also stops at an end or else. At the top level no block is open to take it, so a
    // non-empty stop is an error there.
    if (auto st = parseList(root->list, stop); !st) return Fail(st.error());
    if (!stop.empty()) return Fail(err(stop_line_, fmt::format("unexpected {{{{{}}}}}", stop)));
    return root;
  }

 private:
  Error err(int line, const std::string& msg) const { return Error(fmt::format("template: {}:{}: {}", name_, line, msg)); }

  // The tokens of one action, End included, and the line of its opening braces.
  struct Action {
    std::vector<Token> toks;
    int line;
  };

  // Reads text up to the next action; false at the end of input.
  Result<bool> nextAction(std::vector<std::shared_ptr<Node>>& out, Action& act) {
    // Loops because a comment yields no action: its surrounding text is still stored, and the
    // search goes on behind it.
    while (true) {
      size_t open = s_.find("{{", pos_);
      std::string text(s_.substr(pos_, open == std::string_view::npos ? std::string_view::npos : open - pos_));
      // The previous action asked for this trim with "-}}". Together with the left trim below, "a
      // {{- 1 -}} b" renders as "a1b".
      if (trim_next_) {
        size_t k = text.find_first_not_of(" \t\r\n");
        text.erase(0, k == std::string::npos ? text.size() : k);
        trim_next_ = false;
      }
      size_t body = open + 2;
      // The dash trims only if white space follows, so "{{-1}}" is still the number -1. The test
      // for npos comes first because body has wrapped around when no braces were found.
      bool trim_left = open != std::string_view::npos && body + 1 < s_.size() && s_[body] == '-' &&
                       std::string_view(" \t\r\n").find(s_[body + 1]) != std::string_view::npos;
      if (trim_left) {
        size_t k = text.find_last_not_of(" \t\r\n");
        text.erase(k == std::string::npos ? 0 : k + 1);
        body += 2;
      }
      if (!text.empty()) {
        auto n = std::make_shared<Node>();
        n->kind = Node::Text;
        n->text = std::move(text);
        out.push_back(n);
      }
      // The text after the last action was stored just above, so stopping here loses nothing.
      if (open == std::string_view::npos) {
        pos_ = s_.size();
        return false;
      }
      int line = lineAt(open);
      // The action ends at the first "}}" outside quotes.
      size_t i = body;
      size_t close = std::string_view::npos;
      while (i < s_.size()) {
        char c = s_[i];
        if (c == '"' ) {
          // Steps over the byte after a backslash, so \" does not end the string and braces behind
          // it stay part of it.
          for (++i; i < s_.size() && s_[i] != '"'; ++i) if (s_[i] == '\\') ++i;
          ++i;
          continue;
        }
        if (c == '`') {
          // Raw strings have no escapes, so the next backquote ends one. Without it the scan stops
          // and the action counts as unclosed.
          i = s_.find('`', i + 1);
          if (i == std::string_view::npos) break;
          ++i;
          continue;
        }
        if (s_.substr(i, 2) == "}}") {
          close = i;
          break;
        }
        ++i;
      }
      if (close == std::string_view::npos) return Fail(err(line, "unclosed action"));
      size_t end = close;
      // The length test keeps both marker bytes inside the action. In "{{- }}" the left marker has
      // already used up the dash and the space, and they must not be read again as a right marker.
      bool trim_right = close >= 2 + body && s_[close - 1] == '-' &&
                        std::string_view(" \t\r\n").find(s_[close - 2]) != std::string_view::npos;
      if (trim_right) end = close - 2;
      pos_ = close + 2;
      // Set before the comment test below, so a comment can trim the text after it as well.
      trim_next_ = trim_right;
      std::string_view inner = s_.substr(body, end > body ? end - body : 0);
      std::string_view stripped = inner;
      while (!stripped.empty() && std::isspace(static_cast<unsigned char>(stripped.front()))) stripped.remove_prefix(1);
      while (!stripped.empty() && std::isspace(static_cast<unsigned char>(stripped.back()))) stripped.remove_suffix(1);
      if (stripped.starts_with("/*")) {
        if (!stripped.ends_with("*/")) return Fail(err(line, "unclosed comment"));
        continue;
      }
      int col = static_cast<int>(body - lineStart(body));  // byte offset in the line, from 0
      auto toks = Lexer(inner, col).Run();
      if (!toks) return Fail(err(line, toks.error().text()));
      if (toks->size() == 1) return Fail(err(line, "missing value for command"));
      act = {std::move(*toks), line};
      return true;
    }
  }

  // Counts the line breaks before the offset, so lines start at 1.
  int lineAt(size_t off) const { return 1 + static_cast<int>(std::count(s_.begin(), s_.begin() + static_cast<long>(off), '\n')); }
  // In "ab\n{{x}}" the x is at offset 5 and the line starts at 3, which gives column 2.
  size_t lineStart(size_t off) const {
    size_t nl = s_.rfind('\n', off == 0 ? 0 : off - 1);
    return (nl == std::string_view::npos || off == 0) ? 0 : nl + 1;
  }

  // Parses nodes until {{end}} or {{else ...}}; `stop` tells which ("" at the end of input).
  Status parseList(std::vector<std::shared_ptr<Node>>& out, std::string& stop) {
    // Collects nodes for one block. Nested blocks are consumed whole by parseControl, so an end or
    // else seen here belongs to the block being read. The caller decides if it is welcome; this
    // method just reports it and remembers its line.
    while (true) {
      Action act;
      auto more = nextAction(out, act);
      if (!more) return Fail(more.error());
      if (!*more) {
        stop.clear();
        return Ok();
      }
      const Token& first = act.toks[0];
      if (first.kind == Token::Ident) {
        const std::string& kw = first.text;
        if (kw == "end") {
          // Two tokens are the word itself and End.
          if (act.toks.size() != 2) return Fail(err(act.line, "unexpected token in end"));
          stop = "end";
          stop_line_ = act.line;
          return Ok();
        }
        if (kw == "else") {
          stop = "else";
          stop_line_ = act.line;
          // What follows else is kept for parseControl, which has to tell a plain else from "else
          // if" or "else with". The End token is copied along, so a plain else leaves a list of
          // one.
          else_toks_ = std::vector<Token>(act.toks.begin() + 1, act.toks.end());
          return Ok();
        }
        if (kw == "if" || kw == "range" || kw == "with") {
          auto n = parseControl(kw, std::vector<Token>(act.toks.begin() + 1, act.toks.end()), act.line);
          if (!n) return Fail(n.error());
          out.push_back(*n);
          continue;
        }
        if (kw == "break" || kw == "continue") {
          // Settled while parsing, by the number of ranges around this point, so a stray break
          // does not have to be caught during execution.
          if (range_depth_ == 0) return Fail(err(act.line, fmt::format("{{{{{}}}}} outside {{{{range}}}}", kw)));
          auto n = std::make_shared<Node>();
          n->kind = kw == "break" ? Node::Break : Node::Continue;
          out.push_back(n);
          continue;
        }
        if (kw == "define" || kw == "template" || kw == "block") {
          return Fail(err(act.line, fmt::format("{} is not supported", kw)));
        }
      }
      // Anything that is not a keyword is a pipeline to print or a declaration. Two variables are
      // refused here, since a single result has no key to go with it.
      auto pipe = parsePipe(act.toks, act.line, false);
      if (!pipe) return Fail(pipe.error());
      auto n = std::make_shared<Node>();
      n->kind = Node::Action;
      n->pipe = *pipe;
      n->line = act.line;
      out.push_back(n);
    }
  }

  // Builds an If, Range or With node: the pipeline first, then the body, then an optional else. It
  // calls parseList, which calls back here for inner blocks, so nesting in the template is
  // recursion here.
  Result<std::shared_ptr<Node>> parseControl(const std::string& kw, std::vector<Token> toks, int line) {
    auto n = std::make_shared<Node>();
    n->kind = kw == "if" ? Node::If : kw == "range" ? Node::Range : Node::With;
    n->line = line;
    if (toks.size() <= 1) return Fail(err(line, fmt::format("missing value for {}", kw)));
    auto pipe = parsePipe(toks, line, kw == "range");
    if (!pipe) return Fail(pipe.error());
    n->pipe = *pipe;
    if (kw == "range") ++range_depth_;
    std::string stop;
    auto st = parseList(n->list, stop);
    if (kw == "range") --range_depth_;
    if (!st) return Fail(st.error());
    if (stop.empty()) return Fail(err(line, fmt::format("unexpected EOF in {}", kw)));
    if (stop == "else") {
      // Copied because parsing the inner block can overwrite else_toks_ while the first token is
      // still in use.
      std::vector<Token> rest = else_toks_;
      if (rest.size() > 1 && rest[0].kind == Token::Ident && (rest[0].text == "if" || rest[0].text == "with")) {
        // "else if" is an if inside the else branch that shares the outer end.
        auto inner = parseControl(rest[0].text, std::vector<Token>(rest.begin() + 1, rest.end()), stop_line_);
        if (!inner) return Fail(inner.error());
        // The inner block has already consumed the shared end, so this returns without looking for
        // another. {{if .a}}1{{else if .b}}2{{end}} becomes an If on .a whose else_list holds an
        // If on .b.
        n->else_list.push_back(*inner);
        return n;
      }
      if (rest.size() != 1) return Fail(err(stop_line_, "unexpected token in else"));
      std::string stop2;
      if (auto st2 = parseList(n->else_list, stop2); !st2) return Fail(st2.error());
      // Refuses a second else as well as the end of the input.
      if (stop2 != "end") return Fail(err(line, fmt::format("expected end; found {}", stop2.empty() ? "EOF" : stop2)));
    }
    return n;
  }

  Result<std::shared_ptr<Pipe>> parsePipe(const std::vector<Token>& toks, int line, bool allow_two) {
    auto pipe = std::make_shared<Pipe>();
    pipe->line = line;
    size_t i = 0;
    // Declarations: $x := / $x = / $k, $v :=
    if (toks.size() > 2 && toks[0].kind == Token::Var && toks[0].fields.empty()) {
      size_t j = 1;
      std::vector<std::string> names = {toks[0].text};
      // For "$k, $v := .m" the operator is token 3, and the size test guarantees that it exists.
      if (allow_two && toks[1].kind == Token::Comma && toks.size() > 3 && toks[2].kind == Token::Var) {
        names.push_back(toks[2].text);
        j = 3;
      }
      if (toks[j].kind == Token::Declare || toks[j].kind == Token::Assign) {
        pipe->decls = names;
        pipe->assign = toks[j].kind == Token::Assign;
        i = j + 1;
      }
    }
    size_t pos = i;
    auto cmds = parseCommands(toks, pos, line, false);
    if (!cmds) return Fail(cmds.error());
    pipe->cmds = std::move(*cmds);
    if (toks[pos].kind != Token::End) return Fail(err(line, fmt::format("unexpected \"{}\" in command", toks[pos].src)));
    return pipe;
  }

  // Gathers operands until "|" closes a command. A leading or doubled bar gives "missing command",
  // a trailing one "missing value for command". Inside parentheses it stops at the closing one
  // without consuming it, because the caller needs that token's fields.
  Result<std::vector<Command>> parseCommands(const std::vector<Token>& toks, size_t& pos, int line, bool in_paren) {
    std::vector<Command> cmds;
    Command cur;
    while (true) {
      const Token& t = toks[pos];
      if (t.kind == Token::End || (in_paren && t.kind == Token::RParen)) break;
      if (t.kind == Token::Pipe) {
        if (cur.operands.empty()) return Fail(err(line, "missing command"));
        cmds.push_back(std::move(cur));
        cur = Command{};
        ++pos;
        continue;
      }
      auto op = parseOperand(toks, pos, line);
      if (!op) return Fail(op.error());
      cur.operands.push_back(std::move(*op));
    }
    if (cur.operands.empty()) return Fail(err(line, "missing value for command"));
    cmds.push_back(std::move(cur));
    return cmds;
  }

  // Consumes the token at pos, and for a parenthesis everything up to its partner. On success pos
  // is at the first token not used.
  Result<Operand> parseOperand(const std::vector<Token>& toks, size_t& pos, int line) {
    const Token& t = toks[pos++];
    Operand op;
    op.src = t.src;
    op.line = line;
    op.col = t.col;
    switch (t.kind) {
      case Token::Dot: op.kind = Operand::Dot; return op;
      case Token::Field:
        op.kind = Operand::Field;
        op.fields = t.fields;
        return op;
      case Token::Var:
        op.kind = Operand::Variable;
        op.name = t.text;
        op.fields = t.fields;
        return op;
      case Token::String:
        op.kind = Operand::Literal;
        op.literal = t.text;
        return op;
      case Token::Number: {
        auto v = parseNumber(t.text);
        if (!v) return Fail(err(line, v.error().text()));
        op.kind = Operand::Literal;
        op.literal = *v;
        return op;
      }
      case Token::Ident:
        // The words true, false and nil are tested before the function table, so a function
        // registered under one of them cannot be called.
        if (t.text == "true" || t.text == "false") {
          op.kind = Operand::Literal;
          op.literal = t.text == "true";
          return op;
        }
        if (t.text == "nil") {
          op.kind = Operand::Literal;
          op.literal = nullptr;
          return op;
        }
        // Unknown functions fail here, even in a branch that would not run.
        if (!isFunc(t.text)) return Fail(err(line, fmt::format("function \"{}\" not defined", t.text)));
        op.kind = Operand::Ident;
        op.name = t.text;
        return op;
      case Token::LParen: {
        auto sub = std::make_shared<Pipe>();
        sub->line = line;
        // Recursion handles nested groups. If the loop ends on End instead of a parenthesis, the
        // group was left open.
        auto cmds = parseCommands(toks, pos, line, true);
        if (!cmds) return Fail(cmds.error());
        if (toks[pos].kind != Token::RParen) return Fail(err(line, "unclosed left paren"));
        sub->cmds = std::move(*cmds);
        op.kind = Operand::Sub;
        op.sub = sub;
        op.fields = toks[pos].fields;
        ++pos;
        return op;
      }
      default: break;
    }
    return Fail(err(line, fmt::format("unexpected \"{}\" in operand", t.src)));
  }

  // The built-in names have to match those handled in Exec::call. A name listed here alone would
  // parse and then fail when executed. In call the built-ins come before the function map, so they
  // win over entries of the same name.
  bool isFunc(const std::string& n) const {
    static const char* builtins[] = {"and", "or", "not", "len", "index", "print", "printf", "println",
                                     "eq",  "ne", "lt",  "le",  "gt",    "ge"};
    for (const char* b : builtins) if (n == b) return true;
    return funcs_.count(n) > 0;
  }

  std::string name_;
  std::string_view s_;
  const FuncMap& funcs_;
  size_t pos_ = 0;
  bool trim_next_ = false;
  int range_depth_ = 0;
  int stop_line_ = 0;
  std::vector<Token> else_toks_;
};

// ---------------------------------------------------------------- execution

enum class Flow { Normal, Break, Continue };

// Gives -1, 0 or 1. If one side is a double both are compared as doubles, so 1 equals 1.0. Strings
// compare by bytes. Booleans, null and containers have no order and fail, as does a number against
// a string.
Result<int> compareValues(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() || b.is_number_float()) {
      double x = a.get<double>(), y = b.get<double>();
      return x < y ? -1 : x > y ? 1 : 0;
    }
    // Unsigned values above the int64 range keep their order only when compared as unsigned.
    if (a.is_number_unsigned() && b.is_number_unsigned()) {
      auto x = a.get<uint64_t>(), y = b.get<uint64_t>();
      return x < y ? -1 : x > y ? 1 : 0;
    }
    auto x = a.get<int64_t>(), y = b.get<int64_t>();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.is_string() && b.is_string()) {
    int c = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  return Fail("incompatible types for comparison");
}

Result<bool> equalValues(const Value& a, const Value& b) {
  // Null comes first so that comparing it with a map or a boolean gives false instead of a type
  // error.
  if (a.is_null() || b.is_null()) return a.is_null() && b.is_null();
  if (a.is_boolean() && b.is_boolean()) return a.get<bool>() == b.get<bool>();
  if (a.is_boolean() || b.is_boolean()) return Fail("incompatible types for comparison");
  if (a.is_structured() || b.is_structured()) return Fail("non-comparable types");
  auto c = compareValues(a, b);
  if (!c) return Fail(c.error());
  return *c == 0;
}

// printf with the verbs %s %v %d %q %t %f %x %X %%, flags '-', '0', width and precision.
std::string sprintf(const std::string& f, const std::vector<Value>& args) {
  // Problems show up in the output and are not returned as errors: a wrong type for %d prints
  // "%!d(string=hi)". As an example, "%5.1f|%-4d|" with 3.14159 and 7 gives "  3.1|7   |".
  std::string out;
  size_t ai = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      out += f[i];
      continue;
    }
    if (i + 1 < f.size() && f[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool left = false, zero = false;
    // The flags '+', ' ' and '#' are accepted but change nothing.
    while (j < f.size() && (f[j] == '-' || f[j] == '0' || f[j] == '+' || f[j] == ' ' || f[j] == '#')) {
      left |= f[j] == '-';
      zero |= f[j] == '0';
      ++j;
    }
    // -1 means not given, which differs from zero: "%f" prints six decimals, "%.f" none.
    int width = -1, prec = -1;
    if (j < f.size() && std::isdigit(static_cast<unsigned char>(f[j]))) {
      width = 0;
      while (j < f.size() && std::isdigit(static_cast<unsigned char>(f[j]))) width = width * 10 + (f[j++] - '0');
    }
    if (j < f.size() && f[j] == '.') {
      prec = 0;
      ++j;
      while (j < f.size() && std::isdigit(static_cast<unsigned char>(f[j]))) prec = prec * 10 + (f[j++] - '0');
    }
    if (j >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[j];
    // The loop's own increment then moves past the verb.
    i = j;
    if (ai >= args.size()) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    const Value& a = args[ai++];
    std::string s;
    switch (verb) {
      case 'd':
        s = a.is_number_integer() || a.is_number_unsigned() ? a.dump() : fmt::format("%!d({}={})", typeName(a), PrintValue(a));
        break;
      case 'f':
        s = a.is_number() ? fmt::format("{:.{}f}", a.get<double>(), prec < 0 ? 6 : prec)
                          : fmt::format("%!f({}={})", typeName(a), PrintValue(a));
        break;
      case 'q': s = a.is_string() ? text::Quote(a.get_ref<const std::string&>()) : PrintValue(a); break;
      case 'x':
      case 'X':
        if (a.is_number_integer() || a.is_number_unsigned()) {
          s = verb == 'x' ? fmt::format("{:x}", a.get<int64_t>()) : fmt::format("{:X}", a.get<int64_t>());
        } else {
          std::string src = a.is_string() ? a.get<std::string>() : PrintValue(a);
          // Strings are shown byte by byte, so "hi" becomes 6869.
          for (unsigned char c : src) s += verb == 'x' ? fmt::format("{:02x}", c) : fmt::format("{:02X}", c);
        }
        break;
      default:
        // %s, %v, %t and verbs not listed above print alike. A precision shortens just %s, and it
        // counts bytes.
        s = PrintValue(a);
        if (verb == 's' && prec >= 0 && static_cast<size_t>(prec) < s.size()) s.resize(static_cast<size_t>(prec));
    }
    if (width > 0 && s.size() < static_cast<size_t>(width)) {
      // The width counts bytes too. Padding on the right uses spaces even if the 0 flag is given,
      // because zeros there would change the number.
      std::string pad(static_cast<size_t>(width) - s.size(), zero && !left ? '0' : ' ');
      s = left ? s + pad : pad + s;
    }
    out += s;
  }
  if (ai < args.size()) {
    out += "%!(EXTRA ";
    // Arguments without a verb are listed with their types, for example "%!(EXTRA int=3)".
    for (size_t k = ai; k < args.size(); ++k) out += (k > ai ? ", " : "") + typeName(args[k]) + "=" + PrintValue(args[k]);
    out += ")";
  }
  return out;
}

// Spaces between operands when neither is a string, as print does.
std::string printArgs(const std::vector<Value>& args, bool line) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    // print with "a", 1, 2, "b" gives "a1 2b", while println separates them all and gives "a 1 2
    // b" with a line break.
    if (i > 0 && (line || (!args[i].is_string() && !args[i - 1].is_string()))) out += ' ';
    out += PrintValue(args[i]);
  }
  if (line) out += '\n';
  return out;
}

// Runs a parsed template once. The template, functions and data are held by reference and must
// outlive it; the variables are copies.
class Exec {
 public:
  Exec(const Template& t, const FuncMap& funcs, bool missing_error, const Value& data)
      : t_(t), funcs_(funcs), missing_error_(missing_error), root_(data) {
    // The bottom entry of the stack. Blocks cut back no further than the size they started with,
    // so "$" stays reachable at any depth.
    vars_.push_back({"$", data});
  }

  // Stops at the first error, break or continue and hands it up. Output written before an error
  // stays in the string, but Execute does not return it.
  Result<Flow> walk(const std::vector<std::shared_ptr<Node>>& list, const Value& dot, std::string& out) {
    for (const auto& n : list) {
      auto f = walkNode(*n, dot, out);
      if (!f) return f;
      if (*f != Flow::Normal) return f;
    }
    return Flow::Normal;
  }

 private:
  Error fail(const Operand& op, const std::string& msg) const {
    return Error(fmt::format("template: {}:{}:{}: executing \"{}\" at <{}>: {}", t_.Name(), op.line, op.col, t_.Name(),
                             op.src, msg));
  }

  Result<Flow> walkNode(const Node& n, const Value& dot, std::string& out) {
    switch (n.kind) {
      case Node::Text: out += n.text; return Flow::Normal;
      case Node::Break: return Flow::Break;
      case Node::Continue: return Flow::Continue;
      case Node::Action: {
        auto v = pipe(*n.pipe, dot);
        if (!v) return Fail(v.error());
        // A declaration or an assignment prints nothing.
        if (n.pipe->decls.empty()) out += PrintValue(*v);
        return Flow::Normal;
      }
      case Node::If:
      case Node::With: {
        // Variables declared in the condition or in either branch vanish after the block.
        // Assignments with "=" to outer variables stay, because they change entries below the
        // mark.
        size_t mark = vars_.size();
        auto v = pipe(*n.pipe, dot);
        if (!v) return Fail(v.error());
        Result<Flow> r = Flow::Normal;
        // A with moves the dot to its value in the main branch only; the else branch keeps the
        // outer one.
        if (truth(*v)) r = walk(n.list, n.kind == Node::With ? *v : dot, out);
        else r = walk(n.else_list, dot, out);
        vars_.resize(mark);
        return r;
      }
      case Node::Range: return range(n, dot, out);
      default: return walk(n.list, dot, out);
    }
  }

  Result<Flow> range(const Node& n, const Value& dot, std::string& out) {
    size_t mark = vars_.size();
    // The declared variables are set per element, not to the pipeline's value.
    Pipe p = *n.pipe;
    std::vector<std::string> decls = p.decls;
    p.decls.clear();
    auto v = pipe(p, dot);
    if (!v) return Fail(v.error());
    // Runs the body for one element. Cutting the stack first drops what the previous pass
    // declared. One name receives the element, two receive key and element: over ["a", "b"], "$i,
    // $v" takes 0 and "a", then 1 and "b".
    auto one = [&](const Value& key, const Value& elem) -> Result<Flow> {
      vars_.resize(mark);
      if (decls.size() == 1) vars_.push_back({decls[0], elem});
      if (decls.size() == 2) {
        vars_.push_back({decls[0], key});
        vars_.push_back({decls[1], elem});
      }
      return walk(n.list, elem, out);
    };
    size_t count = 0;
    if (v->is_array()) {
      for (size_t i = 0; i < v->size(); ++i, ++count) {
        auto f = one(Value(static_cast<int64_t>(i)), (*v)[i]);
        if (!f) return f;
        // Continue needs no test: walk has already left the body, and the loop simply goes on.
        if (*f == Flow::Break) break;
      }
    } else if (v->is_object()) {
      for (const auto& k : sortedKeys(*v)) {
        ++count;
        auto f = one(Value(k), v->at(k));
        if (!f) return f;
        if (*f == Flow::Break) break;
      }
    } else if (v->is_number_integer() || v->is_number_unsigned()) {
      // An integer n counts from 0 to n - 1, with key and element equal. Zero and negative numbers
      // give no passes.
      int64_t lim = v->get<int64_t>();
      for (int64_t i = 0; i < lim; ++i, ++count) {
        auto f = one(Value(i), Value(i));
        if (!f) return f;
        if (*f == Flow::Break) break;
      }
    } else if (!v->is_null()) {
      // Strings, booleans and doubles end up here. Null does not: it is treated like an empty
      // collection. The message points at the first operand of the last command, which produced
      // the value.
      const Operand& op = n.pipe->cmds.back().operands.front();
      return Fail(fail(op, fmt::format("range can't iterate over {}", PrintValue(*v))));
    }
    vars_.resize(mark);
    if (count == 0) {
      auto f = walk(n.else_list, dot, out);
      vars_.resize(mark);
      if (!f) return f;
    }
    return Flow::Normal;
  }

  // Feeds each result into the next command. "a" | printf "%s-%s" "b" calls printf with the
  // format, "b" and "a", and gives "b-a". Declarations take effect after the last command, so a
  // pipeline cannot see the variable it declares.
  Result<Value> pipe(const Pipe& p, const Value& dot) {
    std::optional<Value> final;
    for (const auto& c : p.cmds) {
      auto v = command(c, dot, final ? &*final : nullptr);
      if (!v) return v;
      final = std::move(*v);
    }
    Value result = final ? *final : Value();
    for (const auto& d : p.decls) {
      if (p.assign) {
        bool found = false;
        // Searches from the top, so "=" changes the innermost variable of that name.
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
          if (it->first == d) {
            it->second = result;
            found = true;
            break;
          }
        }
        if (!found) return Failf("template: {}:{}: undefined variable: {}", t_.Name(), p.line, d);
      } else {
        // ":=" adds a new entry even if the name exists, which hides the older one until the block
        // ends.
        vars_.push_back({d, result});
      }
    }
    return result;
  }

  Result<Value> command(const Command& c, const Value& dot, const Value* final) {
    const Operand& first = c.operands.front();
    if (first.kind == Operand::Ident) return call(first, c.operands, dot, final);
    // Only functions take arguments, so ".a 1" and "1 | .a" are both errors.
    if (c.operands.size() > 1 || final) {
      return Fail(fail(first, fmt::format("can't give argument to non-function {}", first.src)));
    }
    return arg(first, dot);
  }

  // Finds the starting value for the operand's kind, then applies its fields one after the other.
  // A bare dot and a literal have no chain and return at once.
  Result<Value> arg(const Operand& op, const Value& dot) {
    Value base;
    switch (op.kind) {
      case Operand::Dot: return dot;
      case Operand::Field: base = dot; break;
      case Operand::Variable: {
        auto v = lookupVar(op.name);
        if (!v) return Fail(fail(op, fmt::format("undefined variable: {}", op.name)));
        base = *v;
        break;
      }
      case Operand::Literal: return op.literal;
      case Operand::Ident: {
        // A function used as an argument is called with no arguments of its own; to pass some, it
        // needs parentheses.
        std::vector<Operand> only = {op};
        auto v = call(op, only, dot, nullptr);
        if (!v) return v;
        base = *v;
        break;
      }
      case Operand::Sub: {
        auto v = pipe(*op.sub, dot);
        if (!v) return v;
        base = *v;
        break;
      }
    }
    for (const auto& f : op.fields) {
      auto next = field(op, base, f);
      if (!next) return next;
      base = std::move(*next);
    }
    return base;
  }

  Result<Value> field(const Operand& op, const Value& v, const std::string& name) {
    if (v.is_object()) {
      auto it = v.find(name);
      if (it == v.end()) {
        // A missing key is an error or null, depending on the template's setting. With null,
        // ".a.b" on data without a still fails, because the second step looks for a field in null.
        if (missing_error_) return Fail(fail(op, fmt::format("map has no entry for key \"{}\"", name)));
        return Value();
      }
      return *it;
    }
    if (v.is_null()) return Fail(fail(op, fmt::format("nil pointer evaluating interface {{}}.{}", name)));
    return Fail(fail(op, fmt::format("can't evaluate field {} in type {}", name, typeName(v))));
  }

  std::optional<Value> lookupVar(const std::string& name) const {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    return std::nullopt;
  }

  // ops holds the function itself at index 0, so arguments start at 1. A value from the pipe, if
  // there is one, comes after the written arguments.
  Result<Value> call(const Operand& fn, const std::vector<Operand>& ops, const Value& dot, const Value* final) {
    const std::string& name = fn.name;
    // and/or stop at the deciding operand.
    if (name == "and" || name == "or") {
      if (ops.size() < 2 && !final) return Fail(fail(fn, fmt::format("wrong number of args for {}: want at least 1 got 0", name)));
      Value last;
      // The index one past the end stands for the piped value. Operands are evaluated one at a
      // time, so in or "x" .a the field is not looked up.
      for (size_t i = 1; i <= ops.size(); ++i) {
        if (i == ops.size()) {
          if (!final) break;
          last = *final;
        } else {
          auto v = arg(ops[i], dot);
          if (!v) return v;
          last = std::move(*v);
        }
        // "and" returns its first false operand, "or" its first true one, otherwise the last. The
        // result is the operand itself, not a boolean: or "" "x" gives "x".
        if ((name == "and") != truth(last)) return last;
      }
      return last;
    }
    std::vector<Value> args;
    for (size_t i = 1; i < ops.size(); ++i) {
      auto v = arg(ops[i], dot);
      if (!v) return v;
      args.push_back(std::move(*v));
    }
    if (final) args.push_back(*final);
    auto want = [&](size_t n) -> Status {
      if (args.size() != n) return Fail(fail(fn, fmt::format("wrong number of args for {}: want {} got {}", name, n, args.size())));
      return Ok();
    };
    // Adds the function name and position to an error from inside a call; a good result passes
    // unchanged.
    auto wrap = [&](Result<Value> r) -> Result<Value> {
      if (!r) return Fail(fail(fn, fmt::format("error calling {}: {}", name, r.error().text())));
      return r;
    };
    if (name == "not") {
      if (auto s = want(1); !s) return Fail(s.error());
      return Value(!truth(args[0]));
    }
    if (name == "len") {
      if (auto s = want(1); !s) return Fail(s.error());
      const Value& a = args[0];
      // Length in bytes, so a two-byte UTF-8 letter counts as 2.
      if (a.is_string()) return Value(static_cast<int64_t>(a.get_ref<const std::string&>().size()));
      if (a.is_structured()) return Value(static_cast<int64_t>(a.size()));
      return wrap(Failf("len of type {}", typeName(a)));
    }
    if (name == "index") {
      if (args.empty()) return Fail(fail(fn, "wrong number of args for index: want at least 1 got 0"));
      // Takes one step per key: index x 1 "a" reads element 1 of x, then its key a. Without keys
      // the first argument itself comes back.
      Value cur = args[0];
      for (size_t i = 1; i < args.size(); ++i) {
        const Value& k = args[i];
        if (cur.is_object()) {
          if (!k.is_string()) return wrap(Failf("value has type {}; should be string", typeName(k)));
          auto it = cur.find(k.get<std::string>());
          bool text_map = i == 1 && args[0] == root_;  // the data: a map of texts
          // A key missing from the data itself gives "", which prints nothing. Deeper maps give
          // null, which prints as "<no value>".
          cur = it != cur.end() ? Value(*it) : (text_map ? Value("") : Value());
        } else if (cur.is_array() || cur.is_string()) {
          if (!k.is_number_integer() && !k.is_number_unsigned()) return wrap(Failf("cannot index slice/array with type {}", typeName(k)));
          int64_t x = k.get<int64_t>();
          size_t n = cur.is_array() ? cur.size() : cur.get_ref<const std::string&>().size();
          // The negative test comes first, since the cast would turn -1 into a huge index.
          if (x < 0 || static_cast<size_t>(x) >= n) return wrap(Failf("index out of range: {}", x));
          // The element is copied into a new Value before cur, which owns it, is overwritten.
          // Indexing a string gives the byte as a number: index "abc" 0 is 97.
          cur = cur.is_array() ? Value(cur[static_cast<size_t>(x)])
                               : Value(static_cast<int64_t>(static_cast<unsigned char>(cur.get_ref<const std::string&>()[static_cast<size_t>(x)])));
        } else if (cur.is_null()) {
          return wrap(Fail("index of untyped nil"));
        } else {
          return wrap(Failf("can't index item of type {}", typeName(cur)));
        }
      }
      return cur;
    }
    if (name == "print") return Value(printArgs(args, false));
    if (name == "println") return Value(printArgs(args, true));
    if (name == "printf") {
      if (args.empty() || !args[0].is_string()) return Fail(fail(fn, "wrong number of args for printf: want at least 1 got 0"));
      return Value(sprintf(args[0].get<std::string>(), std::vector<Value>(args.begin() + 1, args.end())));
    }
    if (name == "eq") {
      if (args.size() < 2) return Fail(fail(fn, "missing argument for comparison"));
      // True if the first argument equals one of the others, so eq 1 2 1 is true. It stops at the
      // first match, and arguments after that are not checked for type.
      for (size_t i = 1; i < args.size(); ++i) {
        auto e = equalValues(args[0], args[i]);
        if (!e) return wrap(Fail(e.error()));
        if (*e) return Value(true);
      }
      return Value(false);
    }
    if (name == "ne") {
      if (auto s = want(2); !s) return Fail(s.error());
      auto e = equalValues(args[0], args[1]);
      if (!e) return wrap(Fail(e.error()));
      return Value(!*e);
    }
    if (name == "lt" || name == "le" || name == "gt" || name == "ge") {
      if (auto s = want(2); !s) return Fail(s.error());
      auto c = compareValues(args[0], args[1]);
      if (!c) return wrap(Fail(c.error()));
      bool r = name == "lt" ? *c < 0 : name == "le" ? *c <= 0 : name == "gt" ? *c > 0 : *c >= 0;
      return Value(r);
    }
    // Reached when no built-in name matched. The arguments are already evaluated, with the piped
    // value last.
    auto it = funcs_.find(name);
    if (it == funcs_.end()) return Fail(fail(fn, fmt::format("function \"{}\" not defined", name)));
    return wrap(it->second(args));
  }

  const Template& t_;
  const FuncMap& funcs_;
  bool missing_error_;
  const Value& root_;
  // Variable stack with the newest entry at the back. Lookups search from there, so inner
  // declarations hide outer ones.
  std::vector<std::pair<std::string, Value>> vars_;
};

}  // namespace

// The text form used for actions, print and most printf verbs. Containers recurse and leave
// strings unquoted: [1, "a"] prints as "[1 a]" and {"b": 2, "a": 1} as "map[a:1 b:2]".
std::string PrintValue(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "<no value>";
    case Value::value_t::string: return v.get<std::string>();
    case Value::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Value::value_t::number_float: return text::FormatFloat(v.get<double>(), 'g');
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return v.dump();
    case Value::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + PrintValue(v[i]);
      return out + "]";
    }
    case Value::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& k : sortedKeys(v)) {
        out += (first ? "" : " ") + k + ":" + PrintValue(v.at(k));
        first = false;
      }
      return out + "]";
    }
    default: return "";
  }
}

Result<Template> Template::Parse(std::string name, std::string_view text, FuncMap funcs) {
  Template t;
  // Name and functions move into the template before the parser starts, because the parser refers
  // to the functions there. The text is needed only during this call.
  t.name_ = std::move(name);
  t.funcs_ = std::move(funcs);
  Parser p(t.name_, text, t.funcs_);
  auto root = p.Run();
  if (!root) return Fail(root.error());
  t.root_ = *root;
  return t;
}

Result<std::string> Template::Execute(const Value& data) const {
  std::string out;
  // Variables live in this object, so runs of the same template do not affect each other. The
  // output is returned only if the whole walk succeeds.
  Exec e(*this, funcs_, missing_key_error_, data);
  auto r = e.walk(root_->list, data, out);
  if (!r) return Fail(r.error());
  return out;
}

// Used by callers that offer JSON helpers: sorted keys like a map's, numbers as doubles.
Value SortedForJSON(const Value& v) { return sortedCopy(v); }
void NumbersToDouble(Value& v) { numbersToDouble(v); }

}  // namespace kivo::tmpl

// kivo's expression engine: a small typed language compiled once against a declared environment
// and evaluated by many threads at once.
//
// A program is compiled from text against an Env (named variables with fixed types and native
// functions with one fixed signature each). Every name, member, call and operator is checked at
// compile time; the result may be of any type. A Program is immutable: Eval may be called from any
// number of threads, each passing its own variable values. Evaluation never throws and never
// crashes: index out of range, division by zero, integer overflow and failures inside native
// functions come back as evaluation errors.
//
// Types: bool, int (64-bit), float (double), string, time, list(T), map(T) (string keys), and
// records declared by the host, whose fields are read through accessors on the host's own objects
// (so a field can be a live object, such as a request's URL).
//
// Grammar (lowest precedence first; every binary level is left-associative except comparison,
// which does not chain):
//   expr       = or
//   or         = and { ("||" | "or") and }
//   and        = not { ("&&" | "and") not }
//   not        = ("not" not) | comparison                  -- "not" binds looser than comparisons
//   comparison = additive [ compop additive ]
//   compop     = "==" | "!=" | "<" | "<=" | ">" | ">=" | "in" | "contains" | "startsWith" | "endsWith" | "matches"
//   additive   = multiplicative { ("+" | "-") multiplicative }
//   multiplicative = unary { ("*" | "/" | "%") unary }
//   unary      = ("-" | "!") unary | postfix               -- "!" binds tighter than comparisons
//   postfix    = primary { "." name [ "(" ")" ] | "[" expr "]" }
//   primary    = int | float | string | "true" | "false" | name | name "(" [ expr { "," expr } ] ")"
//              | "(" expr ")" | "[" expr { "," expr } "]"
//   int        = digits (decimal, must fit 64 bits)
//   float      = digits "." digits [ exponent ] | digits exponent     e.g. 1.5, 2e3, 1.0e-2
//   string     = '"' ... '"' | "'" ... "'"   escapes: \\ \" \' \n \r \t \0 \xHH \uHHHH (UTF-8)
//   name       = letter or "_", then letters, digits, "_"
//
// Semantics:
//   && || and or    booleans only; the right side is evaluated only when needed.
//   ! not           booleans only.
//   + - * / %       int or float; an int meeting a float is promoted to float; "+" also joins
//                   strings; "%" is int only. Integer overflow and division by zero (int or float)
//                   are evaluation errors.
//   == !=           bool, int, float, string, time (int and float compare by value).
//   < <= > >=       int, float, string (byte order), time.
//   x in list       membership (element type must match x); k in map: key present (k a string).
//   a contains b, a startsWith b, a endsWith b      strings.
//   s matches "re"  RE2 partial match; the pattern must be a string literal and is compiled once.
//   list[i]         0-based; out of range is an evaluation error.
//   map[k]          k a string; a missing key gives the element type's empty value ("", 0, false,
//                   empty list or map, the zero time, a record whose fields are all empty).
//   len(x)          bytes of a string, elements of a list or map.
//   time methods    t.Unix() seconds since 1970 (int); t.Year() t.Month() (1-12) t.Day() t.Hour()
//                   t.Minute() t.Second() t.Weekday() (0 = Sunday) in the time's own zone offset.
//   [a, b, ...]     a list literal; elements of one type (ints among floats become floats).
// Limits checked at compile time: text length kMaxTextLength bytes, nesting depth (parentheses,
// brackets, calls, prefix operators) kMaxDepth, and tree height kMaxTreeHeight.
// Compile errors read "<line>:<column>: <message>"; evaluation errors carry the position too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace kivo::expr {

inline constexpr std::size_t kMaxTextLength = 16384;
inline constexpr int kMaxDepth = 64;
// Levels of the compiled tree (a chain a + b + c ... counts one level per operator).
inline constexpr int kMaxTreeHeight = 256;

class RecordType;
class Value;

class Type {
 public:
  enum class Kind { Bool, Int, Float, String, Time, List, Map, Record };

  static Type Bool() { return Type(Kind::Bool); }
  static Type Int() { return Type(Kind::Int); }
  static Type Float() { return Type(Kind::Float); }
  static Type String() { return Type(Kind::String); }
  static Type Time() { return Type(Kind::Time); }
  static Type List(Type elem);
  // A map with string keys.
  static Type Map(Type value);
  static Type Record(std::shared_ptr<const RecordType> r);

  Kind kind() const { return kind_; }
  // Element type of a list, value type of a map.
  const Type& Elem() const { return *elem_; }
  const RecordType* Record() const { return record_.get(); }
  bool IsNumber() const { return kind_ == Kind::Int || kind_ == Kind::Float; }
  // "int", "list(string)", "map(list(string))", the record's name.
  std::string Name() const;
  bool operator==(const Type& o) const;

 private:
  explicit Type(Kind k) : kind_(k) {}
  Kind kind_;
  std::shared_ptr<const Type> elem_;
  std::shared_ptr<const RecordType> record_;
};

// A point in time with the zone offset it is shown in.
struct Time {
  int64_t unix_nanos = 0;
  int32_t offset_seconds = 0;
  static Time FromSystem(std::chrono::system_clock::time_point t, int32_t offset_seconds = 0);
  friend bool operator==(const Time&, const Time&) = default;
};

// A record instance: the host object and how to read it. The object must outlive the evaluation.
// A null object reads every field as its empty value.
struct RecordRef {
  const RecordType* type = nullptr;
  const void* object = nullptr;
};

class Value {
 public:
  using Array = std::vector<Value>;
  using Dict = std::map<std::string, Value, std::less<>>;

  Value() = default;  // no value (only seen before assignment)
  static Value Bool(bool b) {
    Value v(Kind::Bool);
    v.u_.b = b;
    return v;
  }
  static Value Int(int64_t i) {
    Value v(Kind::Int);
    v.u_.i = i;
    return v;
  }
  static Value Float(double d) {
    Value v(Kind::Float);
    v.u_.d = d;
    return v;
  }
  static Value String(std::string s);
  // A string that borrows its bytes. Evaluation hands these around for text that outlives it (host
  // fields, constants); Program::Eval returns only values that own what they hold.
  static Value StringRef(std::string_view s) {
    Value v(Kind::String);
    v.u_.s = {s.data(), s.size()};
    return v;
  }
  static Value Time(expr::Time t) {
    Value v(Kind::Time);
    v.u_.t = t;
    return v;
  }
  static Value List(std::shared_ptr<const Array> l) {
    Value v(Kind::List);
    v.u_.p = l.get();
    v.hold_ = std::move(l);
    return v;
  }
  static Value List(Array l) { return List(std::make_shared<const Value::Array>(std::move(l))); }
  static Value Map(std::shared_ptr<const Dict> m) {
    Value v(Kind::Map);
    v.u_.p = m.get();
    v.hold_ = std::move(m);
    return v;
  }
  static Value Map(Dict m) { return Map(std::make_shared<const Value::Dict>(std::move(m))); }
  template <class T>
  static Value Record(const RecordType& t, const T* object) {
    Value v(Kind::Record);
    v.u_.r = RecordRef{&t, static_cast<const void*>(object)};
    return v;
  }
  // Strings as a list value.
  static Value StringList(const std::vector<std::string>& items);
  // The empty value of a type.
  static Value Zero(const Type& t);

  bool IsBool() const { return kind_ == Kind::Bool; }
  bool IsInt() const { return kind_ == Kind::Int; }
  bool IsFloat() const { return kind_ == Kind::Float; }
  bool IsString() const { return kind_ == Kind::String; }
  bool IsTime() const { return kind_ == Kind::Time; }
  bool IsList() const { return kind_ == Kind::List; }
  bool IsMap() const { return kind_ == Kind::Map; }
  bool IsRecord() const { return kind_ == Kind::Record; }

  // Reading a value as another kind throws (evaluation turns it into an error).
  bool AsBool() const { return Need(Kind::Bool).b; }
  int64_t AsInt() const { return Need(Kind::Int).i; }
  double AsFloat() const { return Need(Kind::Float).d; }
  std::string_view AsString() const {
    const auto& s = Need(Kind::String).s;
    return {s.data, s.size};
  }
  const expr::Time& AsTime() const { return Need(Kind::Time).t; }
  const Value::Array& AsList() const { return *static_cast<const Value::Array*>(Need(Kind::List).p); }
  const Value::Dict& AsMap() const { return *static_cast<const Value::Dict*>(Need(Kind::Map).p); }
  const RecordRef& AsRecord() const { return Need(Kind::Record).r; }

  // True when a borrowed string is in it (also inside a list or map).
  bool Borrows() const;
  // The value with every borrowed string copied in.
  Value Owned() const;

  // A readable form for logs and tests: true, 12, 1.5, "text", [1, 2], {"k": "v"}, time(…), Request{…}.
  std::string DebugString() const;

 private:
  // Plain data plus one shared owner: copying, moving and dropping a value costs no dispatch.
  enum class Kind : uint8_t { None, Bool, Int, Float, String, Time, List, Map, Record };
  union Data {
    Data() : i(0) {}
    bool b;
    int64_t i;
    double d;
    struct {
      const char* data;
      std::size_t size;
    } s;
    expr::Time t;
    const void* p;  // the list or map hold_ keeps
    RecordRef r;
  };
  explicit Value(Kind k) : kind_(k) {}
  const Data& Need(Kind k) const {
    if (kind_ != k) [[unlikely]]
      WrongKind();
    return u_;
  }
  [[noreturn]] static void WrongKind();

  Kind kind_ = Kind::None;
  Data u_;
  std::shared_ptr<const void> hold_;  // owns a string's bytes, a list or a map; null for borrowed text
};

// A record type: named fields, each read from the host object by an accessor.
class RecordType {
 public:
  struct Field {
    std::string name;
    Type type;
    std::function<Value(const void*)> get;
    // Optional: the field's value where the host object already holds it, read in place; null means
    // use `get`.
    std::function<const Value*(const void*)> ref;
    // Optional, for a map field: one key's value read in place without building the whole map; null
    // when the key is absent. The value lives as long as the host object.
    std::function<const Value*(const void*, std::string_view)> lookup;
    // Optional plain readers, used instead of `get` when set (no value built, no indirect call): a
    // string field's text, a record field's host object (null for a null record). Each must agree
    // with `get`.
    std::string_view (*text)(const void*) = nullptr;
    const void* (*object)(const void*) = nullptr;
  };

  explicit RecordType(std::string name) : name_(std::move(name)) {}
  // Declares a field read by get(const T&) -> Value. The value must have the declared type; a string
  // may borrow from the object (Value::StringRef).
  template <class T, class F>
  RecordType& Add(std::string name, Type type, F get) {
    fields_.push_back(Field{std::move(name), std::move(type),
                            [g = std::move(get)](const void* o) { return g(*static_cast<const T*>(o)); }});
    return *this;
  }
  // As above, with ref(const T&) -> const Value* for a value kept in the object (null: use get).
  template <class T, class F, class R>
  RecordType& Add(std::string name, Type type, F get, R ref) {
    Add<T>(std::move(name), std::move(type), std::move(get));
    fields_.back().ref = [r = std::move(ref)](const void* o) { return r(*static_cast<const T*>(o)); };
    return *this;
  }
  // Gives the last declared field a lookup(const T&, std::string_view key) -> const Value*.
  template <class T, class L>
  RecordType& Lookup(L lookup) {
    fields_.back().lookup = [l = std::move(lookup)](const void* o, std::string_view k) {
      return l(*static_cast<const T*>(o), k);
    };
    return *this;
  }
  // Gives the last declared field a plain text or host-object reader (see Field).
  RecordType& Text(std::string_view (*text)(const void*)) {
    fields_.back().text = text;
    return *this;
  }
  RecordType& Object(const void* (*object)(const void*)) {
    fields_.back().object = object;
    return *this;
  }
  const std::string& Name() const { return name_; }
  const Field* Find(std::string_view name) const;
  const std::vector<Field>& Fields() const { return fields_; }

 private:
  std::string name_;
  std::vector<Field> fields_;
};

// A native function with one fixed signature. Its result must have the declared type and must not
// borrow from the arguments; an error (or an exception) becomes an evaluation error of the expression.
struct Function {
  using Impl = std::function<Result<Value>(std::span<const Value>)>;
  std::string name;
  std::vector<Type> params;
  Type result;
  Impl impl;
  // Optional: an impl for one call site, made once at compile time from the arguments that are
  // constants (null where one is not), e.g. to parse a constant once. It must give what `impl`
  // gives; an empty result keeps `impl`.
  std::function<Impl(std::span<const Value* const>)> bind;
};

// The declarations a program is compiled against. Variables are numbered in declaration order;
// Eval takes their values in that order.
class Env {
 public:
  Env& Variable(std::string name, Type type);
  Env& Func(Function f);
  const std::vector<std::pair<std::string, Type>>& Variables() const { return vars_; }
  // The slot of a variable, -1 when undeclared.
  int Slot(std::string_view name) const;
  const Function* FindFunction(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, Type>> vars_;
  std::vector<std::shared_ptr<const Function>> funcs_;
  friend class Compiler;
};

class Node;

class Program {
 public:
  // The type of every value Eval returns.
  const Type& ResultType() const;
  const std::string& Text() const { return text_; }
  // `vars` holds one value per declared variable, in declaration order, each of its declared type.
  Result<Value> Eval(std::span<const Value> vars) const;
  // Whether the value is the boolean true (any other value is not), without building it when the
  // program is boolean. Errors as Eval's.
  Result<bool> Test(std::span<const Value> vars) const;

 private:
  friend Result<Program> Compile(std::string_view text, const Env& env);
  std::string text_;
  std::shared_ptr<const Node> root_;
  std::size_t var_count_ = 0;
};

Result<Program> Compile(std::string_view text, const Env& env);

}  // namespace kivo::expr

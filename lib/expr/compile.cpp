/*
 * Turns expression text into a tree of typed nodes, then evaluates that tree against a span of
 * variable values. Compile runs a recursive-descent parser with one token of lookahead; it checks
 * operand types while building, so nodes read their operands without testing for a wrong kind at
 * run time. The resulting Program keeps the text, the root node and the expected variable count,
 * and its Eval and Test walk the tree with a Frame passed down by reference. Values are borrowed
 * from constants, variables and host objects where possible, and made owned just before they leave
 * Program::Eval. Failures travel as Result errors that start with a line and column.
 */
#include <re2/re2.h>

#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include "lib/expr/expr.hpp"

namespace kivo::expr {

namespace {

// "line:column" of a byte offset (both 1-based, columns in bytes).
std::string Where(std::string_view text, std::size_t pos) {
  int line = 1, col = 1;
  for (std::size_t i = 0; i < pos && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return fmt::format("{}:{}", line, col);
}

// ---- evaluation nodes ----

struct Frame {
  // Both members are borrowed for one evaluation. The values must stay in place meanwhile, because
  // Var hands out pointers into this span.
  std::span<const Value> vars;
  // The source text, needed to turn a node's offset into line and column when an error is raised.
  std::string_view text;
};

}  // namespace

// Base of the evaluation tree. Nodes are shared as const and keep no per-evaluation state;
// whatever changes during a run lives in the caller's `tmp` or on the stack. Ref and Test default
// to calling Eval, so a subclass that builds Eval on Ref or Test must override that one, or the
// two would call each other without end.
class Node {
 public:
  Node(Type t, std::size_t pos) : type(std::move(t)), pos(pos) {}
  virtual ~Node() = default;
  virtual Result<Value> Eval(const Frame& f) const = 0;
  // The value without a copy where it already lives (a constant, a variable, a host-held field or an
  // element of one), else evaluated into `tmp`. The pointer is valid while `tmp` and the frame live.
  virtual Result<const Value*> Ref(const Frame& f, Value& tmp) const {
    auto r = Eval(f);
    if (!r) return tl::unexpected(std::move(r.error()));
    tmp = std::move(*r);
    return &tmp;
  }
  // For a bool node: its value without boxing it.
  virtual Result<bool> Test(const Frame& f) const {
    auto r = Eval(f);
    if (!r) return tl::unexpected(std::move(r.error()));
    // Reading the value as a bool relies on the parser, which puts NeedBool before building a node
    // that calls Test on its operands.
    return r->AsBool();
  }
  Type type;
  // Byte offset in the source that Err reports. For operators it is the operator's own position,
  // not that of the left operand.
  std::size_t pos;
  int height = 1;  // levels of the tree below and including this node

 protected:
  // Constructors call this for each child. Children of heights 1 and 3 give a parent of height 4,
  // and a leaf stays at 1. A node type that left a child out would be undercounted by
  // Compiler::Tall, and the recursion limit would no longer hold.
  void Above(const std::shared_ptr<const Node>& child) { height = std::max(height, child->height + 1); }
  tl::unexpected<Error> Err(const Frame& f, std::string_view msg) const {
    return Fail(fmt::format("{}: {}", Where(f.text, pos), msg));
  }
};

namespace {

using NodePtr = std::shared_ptr<const Node>;

// Needs a Frame named `f` in scope and returns from the enclosing function on error, so it fits
// functions that return Result<Value>. Unlike REF it takes ownership of the value.
#define EVAL(var, node)             \
  auto var##_r = (node)->Eval(f);   \
  if (!var##_r) return var##_r;     \
  Value var = std::move(*var##_r)

// Binds `var` to the node's value, borrowed where possible (see Node::Ref).
#define REF(var, node)                          \
  Value var##_tmp;                              \
  auto var##_p = (node)->Ref(f, var##_tmp);     \
  if (!var##_p) return tl::unexpected(std::move(var##_p.error())); \
  const Value& var = **var##_p

// Eval of a node whose Ref does the work: a copy only when the value was borrowed, and then a
// string only as a view (what Ref borrows outlives the evaluation).
template <class N>
Result<Value> EvalByRef(const N& n, const Frame& f) {
  // If the returned pointer is `tmp` itself, the value was computed here and can be handed out
  // directly. A different address means it lives elsewhere and must be left intact, hence the view
  // or the copy.
  Value tmp;
  auto p = n.Ref(f, tmp);
  if (!p) return tl::unexpected(std::move(p.error()));
  if (*p == &tmp) return tmp;
  if ((*p)->IsString()) return Value::StringRef((*p)->AsString());
  return **p;
}

// A bool node evaluated through Test.
struct BoolNode : Node {
  // Reverses the base class's direction: here Eval is built on Test. A subclass therefore has to
  // supply Test, since the inherited one calls Eval.
  BoolNode(std::size_t p) : Node(Type::Bool(), p) {}
  Result<Value> Eval(const Frame& f) const final {
    auto b = Test(f);
    if (!b) return tl::unexpected(std::move(b.error()));
    return Value::Bool(*b);
  }
};

// A constant owned by the tree. Ref exposes the stored value itself, so the pointer holds as long
// as the tree does.
struct Literal : Node {
  Literal(Value v, Type t, std::size_t p) : Node(std::move(t), p), v(std::move(v)) {}
  Result<Value> Eval(const Frame&) const override {
    // The view points into this node, which saves copying the constant's bytes on each evaluation.
    // Program::Eval makes such a result owned before returning it.
    if (v.IsString()) return Value::StringRef(v.AsString());
    return v;
  }
  Result<const Value*> Ref(const Frame&, Value&) const override { return &v; }
  Result<bool> Test(const Frame&) const override { return v.AsBool(); }
  Value v;
};

struct Var : Node {
  Var(int slot, Type t, std::size_t p) : Node(std::move(t), p), slot(slot) {}
  // The slot is not range-checked here: Program compares the number of values with the count
  // recorded at compile time before any node runs.
  Result<Value> Eval(const Frame& f) const override { return f.vars[static_cast<std::size_t>(slot)]; }
  Result<const Value*> Ref(const Frame& f, Value&) const override { return &f.vars[static_cast<std::size_t>(slot)]; }
  int slot;
};

struct FieldGet : Node {
  FieldGet(NodePtr o, const RecordType::Field* fld, std::size_t p)
      : Node(fld->type, p), obj(std::move(o)), field(fld) {
    Above(obj);
    // A chain of plain object readers down from a variable (req.URL.Path) is walked without values.
    var = dynamic_cast<const Var*>(obj.get());
    if (var == nullptr) {
      up = dynamic_cast<const FieldGet*>(obj.get());
      // A link is usable if the lower node is itself direct and its field can produce a host
      // pointer. Otherwise the chain is cut here and this node evaluates `obj` in the ordinary
      // way.
      if (up != nullptr && (!up->direct || up->field->object == nullptr)) up = nullptr;
    }
    direct = var != nullptr || up != nullptr;
  }
  Result<Value> Eval(const Frame& f) const override { return EvalByRef(*this, f); }
  // The host object this field is read from; only when `direct`.
  const void* Host(const Frame& f) const {
    // Recurses down to the variable, then applies the `object` readers on the way back up. A null
    // at any level is passed on, so a reader is not called with a null host.
    if (var != nullptr) return f.vars[static_cast<std::size_t>(var->slot)].AsRecord().object;
    const void* h = up->Host(f);
    return h != nullptr ? up->field->object(h) : nullptr;
  }
  Result<const Value*> Ref(const Frame& f, Value& tmp) const override {
    // Fast path for text fields: no record values are built for the intermediate links, and the
    // text is returned as a view. A null host yields the zero value of the field's type.
    if (direct && field->text != nullptr) {
      const void* h = Host(f);
      tmp = h != nullptr ? Value::StringRef(field->text(h)) : Value::Zero(type);
      return &tmp;
    }
    REF(o, obj);
    const auto& r = o.AsRecord();
    // Reading a field through an absent object gives the zero value of the field's type instead of
    // an error, matching the fast path above. The readers below can therefore count on a non-null
    // host.
    if (r.object == nullptr) {
      tmp = Value::Zero(type);
      return &tmp;
    }
    // The host object outlives the evaluation, so a value it holds can be read in place.
    if (field->ref) {
      if (const Value* v = field->ref(r.object)) return v;
    }
    tmp = field->get(r.object);
    return &tmp;
  }
  NodePtr obj;
  // Not owned: it points at a field inside the record type, which must outlive this node.
  const RecordType::Field* field;
  const Var* var = nullptr;
  const FieldGet* up = nullptr;
  bool direct = false;
};

enum class TimePart { Unix, Year, Month, Day, Hour, Minute, Second, Weekday };

struct TimeMethod : Node {
  TimeMethod(NodePtr o, TimePart part, std::size_t p) : Node(Type::Int(), p), obj(std::move(o)), part(part) { Above(obj); }
  Result<Value> Eval(const Frame& f) const override {
    REF(o, obj);
    const Time& t = o.AsTime();
    int64_t secs = t.unix_nanos / 1000000000;
    // Integer division rounds toward zero. At unix_nanos = -1 it gives 0 with remainder -1, so one
    // is subtracted to reach second -1, the second that contains that instant.
    if (t.unix_nanos % 1000000000 < 0) --secs;  // floor for times before 1970
    // Returned before the offset is added, because the Unix count does not depend on the time
    // zone. The other parts are taken from local time.
    if (part == TimePart::Unix) return Value::Int(secs);
    int64_t local = secs + t.offset_seconds;
    int64_t days = local / 86400;
    int64_t rem = local % 86400;
    // Same rounding repair for days. For local = -1 the division gives day 0 and remainder -1,
    // corrected to day -1 and 86399, which reads as 23:59:59 on the previous day.
    if (rem < 0) {
      rem += 86400;
      --days;
    }
    switch (part) {
      case TimePart::Hour: return Value::Int(rem / 3600);
      case TimePart::Minute: return Value::Int(rem / 60 % 60);
      case TimePart::Second: return Value::Int(rem % 60);
      // Sunday is 0. `days % 7` lies between -6 and 6, and adding 11 keeps the sum positive: day 0
      // gives 11 % 7 = 4, Thursday, and day -1 gives 10 % 7 = 3, Wednesday.
      case TimePart::Weekday: return Value::Int(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
      default: break;
    }
    // Year, Month and Day are left for here, so the calendar conversion is skipped for the clock
    // parts.
    std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
    if (part == TimePart::Year) return Value::Int(static_cast<int>(ymd.year()));
    if (part == TimePart::Month) return Value::Int(static_cast<unsigned>(ymd.month()));
    return Value::Int(static_cast<unsigned>(ymd.day()));
  }
  NodePtr obj;
  TimePart part;
};

struct ListIndex : Node {
  ListIndex(NodePtr l, NodePtr i, Type t, std::size_t p) : Node(std::move(t), p), list(std::move(l)), index(std::move(i)) { Above(list); Above(index); }
  Result<Value> Eval(const Frame& f) const override { return EvalByRef(*this, f); }
  Result<const Value*> Ref(const Frame& f, Value& tmp) const override {
    REF(l, list);
    REF(i, index);
    const auto& items = l.AsList();
    int64_t n = i.AsInt();
    // The sign is tested first, because a negative index cast to unsigned would become a huge
    // number. Negative indexes do not count from the end: on a list of 3, both -1 and 3 are
    // errors.
    if (n < 0 || static_cast<uint64_t>(n) >= items.size())
      return Err(f, fmt::format("index {} out of range (length {})", n, items.size()));
    const Value& item = items[static_cast<std::size_t>(n)];
    // A list evaluated into l_tmp dies with it: its element is copied out.
    if (&l != &l_tmp) return &item;
    tmp = item;
    return &tmp;
  }
  NodePtr list, index;
};

// A host map field that can look one key up in place (RecordType::Lookup): the map itself is
// never built.
const FieldGet* LookupField(const NodePtr& n) {
  // Null for maps that come from somewhere else, such as a variable, or whose field has no lookup;
  // callers then evaluate the map node.
  const auto* fg = dynamic_cast<const FieldGet*>(n.get());
  return fg != nullptr && fg->field->lookup ? fg : nullptr;
}

struct MapIndex : Node {
  MapIndex(NodePtr m, NodePtr k, Type t, std::size_t p)
      : Node(std::move(t), p), map(std::move(m)), key(std::move(k)), via(LookupField(map)) { Above(map); Above(key); }
  Result<Value> Eval(const Frame& f) const override { return EvalByRef(*this, f); }
  Result<const Value*> Ref(const Frame& f, Value& tmp) const override {
    if (via != nullptr) {
      // Evaluates the record that holds the field and skips the map node, so the host is asked for
      // one key without producing the whole map.
      REF(o, via->obj);
      REF(k, key);
      const void* obj = o.AsRecord().object;
      const Value* v = obj != nullptr ? via->field->lookup(obj, k.AsString()) : nullptr;
      // The pointer belongs to the host and is passed on as it is. A missing key and a null host
      // object both continue to the zero value below.
      if (v != nullptr) return v;
      tmp = Value::Zero(type);
      return &tmp;
    }
    REF(m, map);
    REF(k, key);
    const auto& items = m.AsMap();
    auto it = items.find(k.AsString());
    // A missing key is not an error, in contrast to a list index out of range. The result is the
    // zero value of the element type; `in` can tell an absent key from one that holds a zero
    // value.
    if (it == items.end()) {
      tmp = Value::Zero(type);
      return &tmp;
    }
    // A map evaluated into m_tmp dies with it: its element is copied out.
    if (&m != &m_tmp) return &it->second;
    tmp = it->second;
    return &tmp;
  }
  NodePtr map, key;
  // Points into the node owned by `map`, so it needs no ownership of its own. It must stay
  // declared after `map`: members are initialized in declaration order, and the constructor
  // computes it from the member because the parameter has already been moved from.
  const FieldGet* via;
};

struct Call : Node {
  // Expects arguments already checked against the function's parameters in number and type. An
  // empty `bound` means that no specialized implementation was made.
  Call(std::shared_ptr<const Function> fn, std::vector<NodePtr> a, Function::Impl bound, std::size_t p)
      : Node(fn->result, p), fn(std::move(fn)), args(std::move(a)), impl(std::move(bound)) {
    for (const auto& x : args) Above(x);
    // `this->` is required: the parameter of the same name hides the member and was moved from in
    // the initializer list, so it is null here.
    if (!impl) impl = this->fn->impl;
  }
  Result<Value> Eval(const Frame& f) const override {
    // Arguments of the usual few-parameter functions stay on the stack.
    std::array<Value, 2> small;
    std::vector<Value> big;
    std::span<Value> vals(small.data(), args.size());
    // Three or more arguments use heap storage, sized once before the span is taken. Resizing
    // `big` after that would leave `vals` dangling.
    if (args.size() > small.size()) {
      big.resize(args.size());
      vals = big;
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
      // Evaluated in place; a value read where it lives is copied (a string only as a view).
      auto p = args[i]->Ref(f, vals[i]);
      if (!p) return tl::unexpected(std::move(p.error()));
      if (*p != &vals[i]) vals[i] = (*p)->IsString() ? Value::StringRef((*p)->AsString()) : **p;
    }
    auto r = impl(vals);
    // The implementation knows neither its name nor its position in the text, so both are put in
    // front of its message.
    if (!r) return Err(f, fmt::format("{}: {}", fn->name, r.error().text()));
    return r;
  }
  std::shared_ptr<const Function> fn;
  std::vector<NodePtr> args;
  Function::Impl impl;  // fn->impl, or the one bound to this call's constant arguments
};

struct Len : Node {
  Len(NodePtr a, std::size_t p) : Node(Type::Int(), p), arg(std::move(a)) { Above(arg); }
  Result<Value> Eval(const Frame& f) const override {
    REF(v, arg);
    // Strings are measured in bytes, so a two-byte UTF-8 character counts as 2. The parser admits
    // strings, lists and maps, which is why the last return can assume a map. A host map is read
    // through its field here, since key lookup cannot tell its size.
    if (v.IsString()) return Value::Int(static_cast<int64_t>(v.AsString().size()));
    if (v.IsList()) return Value::Int(static_cast<int64_t>(v.AsList().size()));
    return Value::Int(static_cast<int64_t>(v.AsMap().size()));
  }
  NodePtr arg;
};

struct Not : BoolNode {
  Not(NodePtr a, std::size_t p) : BoolNode(p), arg(std::move(a)) { Above(arg); }
  Result<bool> Test(const Frame& f) const override {
    auto v = arg->Test(f);
    if (!v) return v;
    return !*v;
  }
  NodePtr arg;
};

struct Negate : Node {
  Negate(NodePtr a, std::size_t p) : Node(a->type, p), arg(std::move(a)) { Above(arg); }
  Result<Value> Eval(const Frame& f) const override {
    EVAL(v, arg);
    if (v.IsFloat()) return Value::Float(-v.AsFloat());
    // The lowest int64 has no positive counterpart, and negating it would be undefined behaviour
    // in C++.
    if (v.AsInt() == std::numeric_limits<int64_t>::min()) return Err(f, "integer overflow");
    return Value::Int(-v.AsInt());
  }
  NodePtr arg;
};

// Expects an int or a float. Integers beyond 2^53 in magnitude may be rounded by the conversion.
double AsNumber(const Value& v) { return v.IsFloat() ? v.AsFloat() : static_cast<double>(v.AsInt()); }

// The order of the first five matters: MakeArith uses their numeric values as indexes into its
// table of operator names.
enum class Op { Add, Sub, Mul, Div, Mod, Eq, Ne, Lt, Le, Gt, Ge, And, Or, In, Contains, StartsWith, EndsWith, Matches };

// The node's own type, chosen by MakeArith, selects the arithmetic: string joining, floating point
// or checked 64-bit integers. Both operands are evaluated before any check, so an error on the
// left is reported ahead of one on the right.
struct Arith : Node {
  Arith(Op op, NodePtr l, NodePtr r, Type t, std::size_t p)
      : Node(std::move(t), p), op(op), lhs(std::move(l)), rhs(std::move(r)) { Above(lhs); Above(rhs); }
  Result<Value> Eval(const Frame& f) const override {
    EVAL(a, lhs);
    EVAL(b, rhs);
    // Add is the one operator that MakeArith builds with a string type, so `op` need not be looked
    // at.
    if (type.kind() == Type::Kind::String) {
      std::string out;
      out.reserve(a.AsString().size() + b.AsString().size());
      out.append(a.AsString()).append(b.AsString());
      return Value::String(std::move(out));
    }
    if (type.kind() == Type::Kind::Float) {
      double x = AsNumber(a), y = AsNumber(b);
      switch (op) {
        case Op::Add: return Value::Float(x + y);
        case Op::Sub: return Value::Float(x - y);
        case Op::Mul: return Value::Float(x * y);
        // This can only be division, because % with a float operand is refused at compile time.
        default:
          if (y == 0) return Err(f, "division by zero");
          return Value::Float(x / y);
      }
    }
    int64_t x = a.AsInt(), y = b.AsInt(), out = 0;
    bool overflow = false;
    switch (op) {
      case Op::Add: overflow = __builtin_add_overflow(x, y, &out); break;
      case Op::Sub: overflow = __builtin_sub_overflow(x, y, &out); break;
      case Op::Mul: overflow = __builtin_mul_overflow(x, y, &out); break;
      default:
        if (y == 0) return Err(f, "division by zero");
        // The quotient of the lowest int64 and -1 does not fit, and C++ leaves both / and %
        // undefined for this pair. The remainder is mathematically 0 and is returned; the division
        // is reported as overflow.
        if (x == std::numeric_limits<int64_t>::min() && y == -1) {
          if (op == Op::Mod) return Value::Int(0);
          overflow = true;
          break;
        }
        // Both operators truncate toward zero, so -7 / 2 is -3 and -7 % 2 is -1.
        out = op == Op::Div ? x / y : x % y;
    }
    if (overflow) return Err(f, "integer overflow");
    return Value::Int(out);
  }
  Op op;
  NodePtr lhs, rhs;
};

// Returns exactly -1, 0 or 1, or 2 for unordered numbers, so callers must compare with these
// values; a test such as `c > 0` would take NaN for greater. Both sides must be of the same kind,
// apart from int and float, which may be mixed.
int Compare(const Value& a, const Value& b) {
  if (a.IsString()) {
    int c = a.AsString().compare(b.AsString());
    return c < 0 ? -1 : (c == 0 ? 0 : 1);
  }
  if (a.IsTime()) {
    // Compares instants and ignores the offset, so the same moment written in two time zones is
    // equal.
    auto x = a.AsTime().unix_nanos, y = b.AsTime().unix_nanos;
    return x < y ? -1 : (x == y ? 0 : 1);
  }
  if (a.IsBool()) return static_cast<int>(a.AsBool()) - static_cast<int>(b.AsBool());
  // Two ints are compared as ints, keeping all 64 bits exact; going through double could make
  // large neighbouring values look equal.
  if (a.IsInt() && b.IsInt()) return a.AsInt() < b.AsInt() ? -1 : (a.AsInt() == b.AsInt() ? 0 : 1);
  double x = AsNumber(a), y = AsNumber(b);
  if (x < y) return -1;
  if (x > y) return 1;
  if (x == y) return 0;
  return 2;  // NaN: unordered, unequal
}

bool Equal(const Value& a, const Value& b) {
  if (a.IsString()) return a.AsString() == b.AsString();  // lengths first
  // NaN makes Compare return 2, so == is false for it and, through the negation in Comparison, !=
  // is true.
  return Compare(a, b) == 0;
}

struct Comparison : BoolNode {
  Comparison(Op op, NodePtr l, NodePtr r, std::size_t p) : BoolNode(p), op(op), lhs(std::move(l)), rhs(std::move(r)) { Above(lhs); Above(rhs); }
  Result<bool> Test(const Frame& f) const override {
    REF(a, lhs);
    REF(b, rhs);
    // Equality goes through Equal, which for strings can stop at differing lengths instead of
    // working out an order.
    if (op == Op::Eq) return Equal(a, b);
    if (op == Op::Ne) return !Equal(a, b);
    int c = Compare(a, b);
    switch (op) {
      // Exact values keep an unordered pair false for all four operators: NaN < 1 and NaN >= 1
      // both see 2.
      case Op::Lt: return c == -1;
      case Op::Le: return c == -1 || c == 0;
      case Op::Gt: return c == 1;
      default: return c == 1 || c == 0;
    }
  }
  Op op;
  NodePtr lhs, rhs;
};

struct Logical : BoolNode {
  Logical(Op op, NodePtr l, NodePtr r, std::size_t p) : BoolNode(p), op(op), lhs(std::move(l)), rhs(std::move(r)) { Above(lhs); Above(rhs); }
  Result<bool> Test(const Frame& f) const override {
    auto a = lhs->Test(f);
    // Covers two cases: an error on the left, and a left value that already settles the result
    // (false for and, true for or). The right side is then not evaluated, so a guard such as `i <
    // len(xs) and xs[i] == 1` keeps the index from being tried. Otherwise the right side's value
    // is the answer.
    if (!a || (op == Op::And ? !*a : *a)) return a;
    return rhs->Test(f);
  }
  Op op;
  NodePtr lhs, rhs;
};

struct InList : BoolNode {
  InList(NodePtr l, NodePtr r, std::size_t p) : BoolNode(p), item(std::move(l)), list(std::move(r)) { Above(item); Above(list); }
  Result<bool> Test(const Frame& f) const override {
    REF(x, item);
    REF(l, list);
    // A linear scan that stops at the first match and gives false for an empty list. Equal works
    // across number kinds, so 1 is found in [1.0, 2.5].
    for (const auto& v : l.AsList()) {
      if (Equal(x, v)) return true;
    }
    return false;
  }
  NodePtr item, list;
};

struct InMap : BoolNode {
  InMap(NodePtr l, NodePtr r, std::size_t p) : BoolNode(p), key(std::move(l)), map(std::move(r)), via(LookupField(map)) { Above(key); Above(map); }
  Result<bool> Test(const Frame& f) const override {
    REF(k, key);
    if (via != nullptr) {
      REF(o, via->obj);
      const void* obj = o.AsRecord().object;
      // A null host object counts as an empty map. A key whose stored value is zero still counts
      // as present, because the test is on the pointer and not on the value.
      return obj != nullptr && via->field->lookup(obj, k.AsString()) != nullptr;
    }
    REF(m, map);
    return m.AsMap().contains(k.AsString());
  }
  NodePtr key, map;
  const FieldGet* via;
};

struct StringTest : BoolNode {
  StringTest(Op op, NodePtr l, NodePtr r, std::size_t p) : BoolNode(p), op(op), lhs(std::move(l)), rhs(std::move(r)) { Above(lhs); Above(rhs); }
  Result<bool> Test(const Frame& f) const override {
    REF(a, lhs);
    REF(b, rhs);
    std::string_view s = a.AsString();
    std::string_view t = b.AsString();
    // All three tests work on bytes and respect case. An empty right side gives true for any
    // string.
    if (op == Op::Contains) return s.find(t) != std::string_view::npos;
    if (op == Op::StartsWith) return s.starts_with(t);
    return s.ends_with(t);
  }
  Op op;
  NodePtr lhs, rhs;
};

// The pattern is compiled once by the parser and shared by later evaluations, so a bad pattern
// shows up at compile time.
struct Matches : BoolNode {
  Matches(NodePtr l, std::shared_ptr<const RE2> re, std::size_t p) : BoolNode(p), lhs(std::move(l)), re(std::move(re)) { Above(lhs); }
  Result<bool> Test(const Frame& f) const override {
    REF(a, lhs);
    // The match is unanchored: pattern "b" matches "abc". An expression that must cover the whole
    // string needs ^ and $ in its pattern.
    return RE2::PartialMatch(a.AsString(), *re);
  }
  NodePtr lhs;
  std::shared_ptr<const RE2> re;
};

struct ListLiteral : Node {
  ListLiteral(std::vector<NodePtr> e, Type t, std::size_t p) : Node(std::move(t), p), elems(std::move(e)) {
    for (const auto& x : elems) Above(x);
  }
  // Builds a new list on each evaluation, constant elements included.
  Result<Value> Eval(const Frame& f) const override {
    Value::Array out;
    out.reserve(elems.size());
    // The parser types a list that mixes ints and floats as a list of floats. In [1, 2.5] the 1 is
    // stored as 1.0, so the stored values agree with the declared element type.
    bool to_float = type.Elem().kind() == Type::Kind::Float;
    for (const auto& e : elems) {
      EVAL(v, e);
      out.push_back(to_float && v.IsInt() ? Value::Float(static_cast<double>(v.AsInt())) : std::move(v));
    }
    return Value::List(std::move(out));
  }
  std::vector<NodePtr> elems;
};

#undef EVAL

// ---- lexer ----

enum class Tok { End, Int, Float, String, Name, Punct };

struct Token {
  Tok kind = Tok::End;
  std::string text;  // name, punctuation, or the decoded string
  // Meaningful for Int tokens, as `d` is for Float. Number tokens also keep their digits in
  // `text`.
  int64_t i = 0;
  double d = 0;
  // Offset of the token's first byte; for strings that is the opening quote.
  std::size_t pos = 0;
};

// Plain ASCII ranges, so the result does not depend on the locale and bytes of 0x80 and above
// cannot be part of a name.
bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Handles code points up to 0xffff, which is all that four hex digits can give; the caller rejects
// surrogates first. For example 0xe9 becomes the bytes c3 a9, and 0x20ac becomes e2 82 ac.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Signals a character that is not a hex digit; the caller tests for it before using the value.
  return -1;
}

}  // namespace

// Used for one compilation. A parse method starts with `tok_` on its first token and, on success,
// leaves it on the token after its construct. Precedence follows the call order, loosest first:
// or, and, not, comparison, additive, multiplicative, unary, postfix, primary. The text and the
// environment are borrowed and must outlive Run.
class Compiler {
 public:
  Compiler(std::string_view text, const Env& env) : text_(text), env_(env) {}

  Result<NodePtr> Run() {
    if (text_.size() > kMaxTextLength)
      return Failf("1:1: expression is too long ({} bytes, at most {})", text_.size(), kMaxTextLength);
    // Loads the first token, which the parse methods expect to find already in place.
    if (auto st = Next(); !st) return Fail(st.error());
    auto n = ParseOr();
    if (!n) return n;
    // ParseOr stops at the first token it cannot use, so leftovers such as the second number in "1
    // 2" have to be refused here.
    if (tok_.kind != Tok::End) return Error(tok_.pos, fmt::format("unexpected {}", Describe(tok_)));
    // Comparisons, negations, calls and list literals do not check their own height when built, so
    // the finished root is checked once more.
    if (auto st = Tall(*n); !st) return Fail(st.error());
    return n;
  }

 private:
  tl::unexpected<kivo::Error> Error(std::size_t pos, std::string_view msg) const {
    return Fail(fmt::format("{}: {}", Where(text_, pos), msg));
  }

  // Evaluation recurses once per tree level: long operator chains are bounded too.
  Status Tall(const NodePtr& n) const {
    // Distinct from the parser's depth limit: a + b + c is read by a loop at one nesting level,
    // yet it leans left and has height 3, and each further operator adds one.
    if (n->height > kMaxTreeHeight)
      return Error(n->pos, fmt::format("expression too deep (more than {} levels of operations)", kMaxTreeHeight));
    return Ok();
  }

  static std::string Describe(const Token& t) {
    switch (t.kind) {
      case Tok::End: return "end of expression";
      case Tok::Int:
      case Tok::Float: return "number";
      case Tok::String: return "string";
      case Tok::Name: return fmt::format("name {:?}", t.text);
      case Tok::Punct: return fmt::format("{:?}", t.text);
    }
    return "token";
  }

  // ---- lexing ----
  Status Next() {
    std::size_t p = pos_;
    while (p < text_.size() && (text_[p] == ' ' || text_[p] == '\t' || text_[p] == '\n' || text_[p] == '\r')) ++p;
    // Replaces the current token, so callers must copy any text, value or position they still need
    // before calling Next. At the end of the text, repeated calls keep giving End.
    tok_ = Token{};
    tok_.pos = p;
    if (p >= text_.size()) {
      pos_ = p;
      return Ok();
    }
    char c = text_[p];
    // Words such as `and` or `in` come out as ordinary names here; the parser tells them apart by
    // where they stand.
    if (IsNameStart(c)) {
      std::size_t e = p;
      while (e < text_.size() && (IsNameStart(text_[e]) || IsDigit(text_[e]))) ++e;
      tok_.kind = Tok::Name;
      tok_.text = std::string(text_.substr(p, e - p));
      pos_ = e;
      return Ok();
    }
    if (IsDigit(c)) return LexNumber(p);
    if (c == '"' || c == '\'') return LexString(p);
    static const char* kTwo[] = {"==", "!=", "<=", ">=", "&&", "||"};
    // Tried before single characters, otherwise "<=" would be read as "<" followed by a stray "=".
    // A lone "=", "&" or "|" matches neither group and is reported as unexpected.
    for (const char* op : kTwo) {
      if (text_.substr(p, 2) == op) {
        tok_.kind = Tok::Punct;
        tok_.text = op;
        pos_ = p + 2;
        return Ok();
      }
    }
    if (std::string_view("+-*/%<>!()[].,").find(c) != std::string_view::npos) {
      tok_.kind = Tok::Punct;
      tok_.text = std::string(1, c);
      pos_ = p + 1;
      return Ok();
    }
    // Control and non-ASCII bytes are shown in hex, because they may not be printable on their
    // own.
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f)
      return Error(p, fmt::format("unexpected byte 0x{:02x}", static_cast<unsigned char>(c)));
    return Error(p, fmt::format("unexpected character {:?}", std::string(1, c)));
  }

  // Reads digits without a sign; a leading minus is a separate token handled by ParseUnary.
  Status LexNumber(std::size_t p) {
    std::size_t e = p;
    while (e < text_.size() && IsDigit(text_[e])) ++e;
    bool is_float = false;
    // The dot belongs to the number when a digit follows it. In "1.x" the number ends at 1 and the
    // dot becomes its own token.
    if (e + 1 < text_.size() && text_[e] == '.' && IsDigit(text_[e + 1])) {
      is_float = true;
      ++e;
      while (e < text_.size() && IsDigit(text_[e])) ++e;
    }
    if (e < text_.size() && (text_[e] == 'e' || text_[e] == 'E')) {
      std::size_t x = e + 1;
      if (x < text_.size() && (text_[x] == '+' || text_[x] == '-')) ++x;
      // "1e" and "1e+" are errors at the 'e'. With digits present the number is a float even
      // without a dot, so 1e3 is 1000.0.
      if (x >= text_.size() || !IsDigit(text_[x])) return Error(e, "malformed number exponent");
      while (x < text_.size() && IsDigit(text_[x])) ++x;
      is_float = true;
      e = x;
    }
    // Refuses "12abc" here, where it would otherwise split into a number and a name.
    if (e < text_.size() && (IsNameStart(text_[e]))) return Error(e, "malformed number");
    // A copy is needed because strtod reads up to a terminating zero, which a view into the text
    // does not have at this point.
    std::string s(text_.substr(p, e - p));
    tok_.pos = p;
    if (is_float) {
      tok_.kind = Tok::Float;
      tok_.d = std::strtod(s.c_str(), nullptr);
      // strtod returns infinity for values that are too large, such as 1e999, and that is turned
      // into an error.
      if (!std::isfinite(tok_.d)) return Error(p, fmt::format("float {} out of range", s));
    } else {
      tok_.kind = Tok::Int;
      int64_t v = 0;
      for (char ch : s) {
        // Both steps are checked, so 9223372036854775807 is accepted and the next higher integer
        // is refused.
        if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, ch - '0', &v))
          return Error(p, fmt::format("integer {} out of range", s));
      }
      tok_.i = v;
    }
    tok_.text = std::move(s);
    pos_ = e;
    return Ok();
  }

  // Decodes escapes while reading. Either quote may open a string and the other may then appear
  // inside it unescaped. A missing end is reported at the opening quote, since the end of the text
  // would say little about where the string began.
  Status LexString(std::size_t p) {
    char quote = text_[p];
    std::string out;
    std::size_t i = p + 1;
    for (;;) {
      if (i >= text_.size()) return Error(p, "unterminated string");
      char c = text_[i];
      if (c == quote) break;
      // A string may not span lines; a line break inside it has to be written as \n.
      if (c == '\n') return Error(p, "unterminated string");
      if (c != '\\') {
        out += c;
        ++i;
        continue;
      }
      if (i + 1 >= text_.size()) return Error(p, "unterminated string");
      char e = text_[i + 1];
      // Moves past the backslash and the letter together, so `i - 2` in the errors below is the
      // backslash.
      i += 2;
      switch (e) {
        case '\\': out += '\\'; break;
        case '"': out += '"'; break;
        case '\'': out += '\''; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case '0': out += '\0'; break;
        case 'x':
        case 'u': {
          int n = e == 'x' ? 2 : 4;
          uint32_t cp = 0;
          for (int k = 0; k < n; ++k) {
            int h = i + static_cast<std::size_t>(k) < text_.size() ? HexDigit(text_[i + static_cast<std::size_t>(k)]) : -1;
            if (h < 0) return Error(i - 2, fmt::format("bad \\{} escape", e));
            cp = cp * 16 + static_cast<uint32_t>(h);
          }
          i += static_cast<std::size_t>(n);
          if (e == 'x') {
            out += static_cast<char>(cp);
          } else {
            // `i` now stands past the four digits, so the backslash is six bytes back. Surrogates
            // are half of a pair and have no UTF-8 form of their own.
            if (cp >= 0xd800 && cp <= 0xdfff) return Error(i - 6, "bad \\u escape (surrogate)");
            AppendUtf8(out, cp);
          }
          break;
        }
        default: return Error(i - 2, fmt::format("unknown escape \\{}", e));
      }
    }
    tok_.kind = Tok::String;
    tok_.text = std::move(out);
    pos_ = i + 1;
    return Ok();
  }

  bool IsPunct(std::string_view p) const { return tok_.kind == Tok::Punct && tok_.text == p; }
  bool IsWord(std::string_view w) const { return tok_.kind == Tok::Name && tok_.text == w; }

  // Consumes the token on success; on failure it leaves it in place as the position of the error.
  Status Expect(std::string_view p) {
    if (!IsPunct(p)) return Error(tok_.pos, fmt::format("expected {:?}, found {}", p, Describe(tok_)));
    return Next();
  }

  // Depth guard: every recursive descent into a sub-expression passes through here.
  struct DepthGuard {
    // The destructor restores the count on all return paths, the error returns included.
    explicit DepthGuard(int& d) : d(d) { ++d; }
    ~DepthGuard() { --d; }
    int& d;
  };

  // ---- parsing (typed as it goes) ----
  Result<NodePtr> ParseOr() {
    DepthGuard g(depth_);
    if (depth_ > kMaxDepth) return Error(tok_.pos, fmt::format("expression nested too deeply (more than {} levels)", kMaxDepth));
    auto lhs = ParseAnd();
    if (!lhs) return lhs;
    NodePtr n = *lhs;
    while (IsPunct("||") || IsWord("or")) {
      // The operator's position is saved before Next overwrites the token; it becomes the node's
      // position and that of type errors.
      std::size_t p = tok_.pos;
      if (auto st = Next(); !st) return Fail(st.error());
      auto rhs = ParseAnd();
      if (!rhs) return rhs;
      // Types are checked after the right side has been parsed, so a syntax error there is
      // reported ahead of a type error on the left.
      if (auto st = NeedBool(n, "||", p); !st) return Fail(st.error());
      if (auto st = NeedBool(*rhs, "||", p); !st) return Fail(st.error());
      // The previous result becomes the left operand, so a or b or c is built as (a or b) or c.
      n = std::make_shared<Logical>(Op::Or, n, *rhs, p);
      if (auto st = Tall(n); !st) return Fail(st.error());
    }
    return n;
  }

  Result<NodePtr> ParseAnd() {
    auto lhs = ParseNot();
    if (!lhs) return lhs;
    NodePtr n = *lhs;
    // Binds tighter than or, because ParseOr takes its operands from here: a or b and c means a or
    // (b and c).
    while (IsPunct("&&") || IsWord("and")) {
      std::size_t p = tok_.pos;
      if (auto st = Next(); !st) return Fail(st.error());
      auto rhs = ParseNot();
      if (!rhs) return rhs;
      if (auto st = NeedBool(n, "&&", p); !st) return Fail(st.error());
      if (auto st = NeedBool(*rhs, "&&", p); !st) return Fail(st.error());
      n = std::make_shared<Logical>(Op::And, n, *rhs, p);
      if (auto st = Tall(n); !st) return Fail(st.error());
    }
    return n;
  }

  Result<NodePtr> ParseNot() {
    // Looser than comparison, unlike "!": `not a == b` negates the comparison, while `!a == b`
    // compares the negated a with b.
    if (IsWord("not")) {
      // Repeated `not` recurses straight into this method without passing ParseOr, so it has to
      // count its own depth.
      DepthGuard g(depth_);
      if (depth_ > kMaxDepth) return Error(tok_.pos, fmt::format("expression nested too deeply (more than {} levels)", kMaxDepth));
      std::size_t p = tok_.pos;
      if (auto st = Next(); !st) return Fail(st.error());
      auto a = ParseNot();
      if (!a) return a;
      if (auto st = NeedBool(*a, "not", p); !st) return Fail(st.error());
      return NodePtr(std::make_shared<Not>(*a, p));
    }
    return ParseComparison();
  }

  Status NeedBool(const NodePtr& n, std::string_view op, std::size_t p) const {
    // Numbers and strings are not taken as true or false. Not and Logical depend on this, since
    // they call Test on their operands.
    if (n->type.kind() != Type::Kind::Bool)
      return Error(p, fmt::format("operator {} needs bool operands, not {}", op, n->type.Name()));
    return Ok();
  }

  // Looks at the current token without consuming it, so it can serve both to find an operator and
  // to detect a second one.
  std::optional<Op> ComparisonOp() const {
    if (tok_.kind == Tok::Punct) {
      if (tok_.text == "==") return Op::Eq;
      if (tok_.text == "!=") return Op::Ne;
      if (tok_.text == "<") return Op::Lt;
      if (tok_.text == "<=") return Op::Le;
      if (tok_.text == ">") return Op::Gt;
      if (tok_.text == ">=") return Op::Ge;
    }
    if (tok_.kind == Tok::Name) {
      if (tok_.text == "in") return Op::In;
      if (tok_.text == "contains") return Op::Contains;
      if (tok_.text == "startsWith") return Op::StartsWith;
      if (tok_.text == "endsWith") return Op::EndsWith;
      if (tok_.text == "matches") return Op::Matches;
    }
    return std::nullopt;
  }

  Result<NodePtr> ParseComparison() {
    auto lhs = ParseAdditive();
    if (!lhs) return lhs;
    auto op = ComparisonOp();
    if (!op) return lhs;
    std::string op_text = tok_.text;
    std::size_t p = tok_.pos;
    if (auto st = Next(); !st) return Fail(st.error());
    // The start of the right side is recorded before it is parsed, because parsing replaces
    // `tok_`. `matches` needs these details for its pattern and its error position.
    std::size_t rhs_pos = tok_.pos;
    bool rhs_literal = tok_.kind == Tok::String;
    std::string literal = tok_.text;
    auto rhs = ParseAdditive();
    if (!rhs) return rhs;
    // Without this, a < b < c would stop after the first comparison and end in a vague complaint
    // about an unexpected token.
    if (ComparisonOp()) return Error(tok_.pos, "comparisons do not chain; use parentheses");
    const Type& a = (*lhs)->type;
    const Type& b = (*rhs)->type;
    auto mismatch = [&] {
      return Error(p, fmt::format("operator {} cannot compare {} with {}", op_text, a.Name(), b.Name()));
    };
    switch (*op) {
      case Op::Eq:
      case Op::Ne: {
        // Ints and floats may be mixed; other kinds must match exactly. Lists, maps and records
        // are excluded because Compare has no case for them.
        bool ok = (a.IsNumber() && b.IsNumber()) ||
                  (a == b && (a.kind() == Type::Kind::Bool || a.kind() == Type::Kind::String || a.kind() == Type::Kind::Time));
        if (!ok) return mismatch();
        return NodePtr(std::make_shared<Comparison>(*op, *lhs, *rhs, p));
      }
      case Op::Lt:
      case Op::Le:
      case Op::Gt:
      case Op::Ge: {
        // As for equality but without bool, which has no order in this language.
        bool ok = (a.IsNumber() && b.IsNumber()) ||
                  (a == b && (a.kind() == Type::Kind::String || a.kind() == Type::Kind::Time));
        if (!ok) return mismatch();
        return NodePtr(std::make_shared<Comparison>(*op, *lhs, *rhs, p));
      }
      case Op::In: {
        // On a map, `in` tests the keys and not the stored values.
        if (b.kind() == Type::Kind::Map) {
          if (a.kind() != Type::Kind::String) return Error(p, fmt::format("map keys are strings, not {}", a.Name()));
          return NodePtr(std::make_shared<InMap>(*lhs, *rhs, p));
        }
        if (b.kind() != Type::Kind::List) return Error(p, fmt::format("operator in needs a list or map, not {}", b.Name()));
        const Type& e = b.Elem();
        bool ok = (a.IsNumber() && e.IsNumber()) ||
                  (a == e && (a.kind() == Type::Kind::Bool || a.kind() == Type::Kind::String || a.kind() == Type::Kind::Time));
        if (!ok) return Error(p, fmt::format("operator in cannot look for {} in {}", a.Name(), b.Name()));
        return NodePtr(std::make_shared<InList>(*lhs, *rhs, p));
      }
      case Op::Matches: {
        if (a.kind() != Type::Kind::String) return Error(p, fmt::format("operator matches needs a string, not {}", a.Name()));
        // The first test ensures that the operand begins with a string token, the last that it
        // consists of nothing more. "a" + "b" begins with one but yields an Arith, and ("a")
        // begins with a parenthesis; both are refused. After this, `literal` is the whole pattern.
        if (!rhs_literal || (*rhs)->type.kind() != Type::Kind::String || !dynamic_cast<const Literal*>(rhs->get()))
          return Error(rhs_pos, "operator matches needs a string literal pattern");
        RE2::Options opts;
        // A bad pattern is returned as a compile error just below, so RE2 need not log it as well.
        opts.set_log_errors(false);
        auto re = std::make_shared<const RE2>(literal, opts);
        if (!re->ok()) return Error(rhs_pos, fmt::format("bad pattern: {}", re->error()));
        return NodePtr(std::make_shared<Matches>(*lhs, std::move(re), p));
      }
      // Contains, StartsWith and EndsWith remain, and all three share the same operand rule.
      default: {
        if (a.kind() != Type::Kind::String || b.kind() != Type::Kind::String)
          return Error(p, fmt::format("operator {} needs strings, not {} and {}", op_text, a.Name(), b.Name()));
        return NodePtr(std::make_shared<StringTest>(*op, *lhs, *rhs, p));
      }
    }
  }

  Result<NodePtr> ParseAdditive() {
    auto lhs = ParseMultiplicative();
    if (!lhs) return lhs;
    NodePtr n = *lhs;
    while (IsPunct("+") || IsPunct("-")) {
      Op op = tok_.text == "+" ? Op::Add : Op::Sub;
      std::size_t p = tok_.pos;
      if (auto st = Next(); !st) return Fail(st.error());
      auto rhs = ParseMultiplicative();
      if (!rhs) return rhs;
      auto made = MakeArith(op, n, *rhs, p);
      if (!made) return made;
      // Grouping to the left matters for subtraction: 10 - 3 - 2 is (10 - 3) - 2 = 5.
      n = *made;
      if (auto st = Tall(n); !st) return Fail(st.error());
    }
    return n;
  }

  Result<NodePtr> ParseMultiplicative() {
    auto lhs = ParseUnary();
    if (!lhs) return lhs;
    NodePtr n = *lhs;
    while (IsPunct("*") || IsPunct("/") || IsPunct("%")) {
      // Read before Next replaces the token. The three operators share one level, so 12 / 2 * 3 is
      // (12 / 2) * 3 = 18.
      Op op = tok_.text == "*" ? Op::Mul : (tok_.text == "/" ? Op::Div : Op::Mod);
      std::size_t p = tok_.pos;
      if (auto st = Next(); !st) return Fail(st.error());
      auto rhs = ParseUnary();
      if (!rhs) return rhs;
      auto made = MakeArith(op, n, *rhs, p);
      if (!made) return made;
      n = *made;
      if (auto st = Tall(n); !st) return Fail(st.error());
    }
    return n;
  }

  Result<NodePtr> MakeArith(Op op, const NodePtr& l, const NodePtr& r, std::size_t p) {
    static const char* kNames[] = {"+", "-", "*", "/", "%"};
    const Type& a = l->type;
    const Type& b = r->type;
    // Strings join only with strings; "a" + 1 falls through to the error below, as nothing is
    // converted to text.
    if (op == Op::Add && a.kind() == Type::Kind::String && b.kind() == Type::Kind::String)
      return NodePtr(std::make_shared<Arith>(op, l, r, Type::String(), p));
    if (!a.IsNumber() || !b.IsNumber())
      return Error(p, fmt::format("operator {} cannot combine {} and {}", kNames[static_cast<int>(op)], a.Name(), b.Name()));
    // One float operand makes the whole operation float: 7 / 2 is 3, while 7 / 2.0 is 3.5.
    bool is_float = a.kind() == Type::Kind::Float || b.kind() == Type::Kind::Float;
    if (op == Op::Mod && is_float) return Error(p, "operator % needs ints");
    return NodePtr(std::make_shared<Arith>(op, l, r, is_float ? Type::Float() : Type::Int(), p));
  }

  Result<NodePtr> ParseUnary() {
    if (IsPunct("-") || IsPunct("!")) {
      // Repeated signs such as --x recurse here directly, so the depth is counted here too.
      DepthGuard g(depth_);
      if (depth_ > kMaxDepth) return Error(tok_.pos, fmt::format("expression nested too deeply (more than {} levels)", kMaxDepth));
      bool neg = tok_.text == "-";
      std::size_t p = tok_.pos;
      if (auto st = Next(); !st) return Fail(st.error());
      // The operand includes its postfix parts, so -a.b negates the field, while -a * b negates a
      // before multiplying.
      auto a = ParseUnary();
      if (!a) return a;
      if (neg) {
        if (!(*a)->type.IsNumber()) return Error(p, fmt::format("operator - needs a number, not {}", (*a)->type.Name()));
        return NodePtr(std::make_shared<Negate>(*a, p));
      }
      if (auto st = NeedBool(*a, "!", p); !st) return Fail(st.error());
      return NodePtr(std::make_shared<Not>(*a, p));
    }
    return ParsePostfix();
  }

  Result<NodePtr> ParsePostfix() {
    auto prim = ParsePrimary();
    if (!prim) return prim;
    NodePtr n = *prim;
    for (;;) {
      // Checked on each turn, because a chain such as a.b.c grows the tree by one level per link
      // without any recursion in the parser.
      if (auto st = Tall(n); !st) return Fail(st.error());
      if (IsPunct(".")) {
        if (auto st = Next(); !st) return Fail(st.error());
        if (tok_.kind != Tok::Name) return Error(tok_.pos, fmt::format("expected a member name, found {}", Describe(tok_)));
        std::string name = tok_.text;
        std::size_t p = tok_.pos;
        if (auto st = Next(); !st) return Fail(st.error());
        // Members of a time are methods and go to TimeCall, which demands the parentheses; record
        // members are plain fields.
        if (n->type.kind() == Type::Kind::Time) {
          auto made = TimeCall(n, name, p);
          if (!made) return made;
          n = *made;
          continue;
        }
        if (n->type.kind() != Type::Kind::Record)
          return Error(p, fmt::format("{} has no member {:?}", n->type.Name(), name));
        const auto* field = n->type.Record()->Find(name);
        if (field == nullptr) return Error(p, fmt::format("{} has no member {:?}", n->type.Name(), name));
        if (IsPunct("(")) return Error(tok_.pos, fmt::format("{}.{} is not a function", n->type.Name(), name));
        n = std::make_shared<FieldGet>(n, field, p);
      } else if (IsPunct("[")) {
        // This guard and the one in ParseOr both count, so a pair of brackets adds two levels. The
        // limit itself is tested in ParseOr.
        DepthGuard g(depth_);
        std::size_t p = tok_.pos;
        if (auto st = Next(); !st) return Fail(st.error());
        auto idx = ParseOr();
        if (!idx) return idx;
        if (auto st = Expect("]"); !st) return Fail(st.error());
        // The kind of the container decides the index type and the node. Whether a list index is
        // in range is known at evaluation and checked there.
        if (n->type.kind() == Type::Kind::List) {
          if ((*idx)->type.kind() != Type::Kind::Int)
            return Error(p, fmt::format("list index must be an int, not {}", (*idx)->type.Name()));
          n = std::make_shared<ListIndex>(n, *idx, n->type.Elem(), p);
        } else if (n->type.kind() == Type::Kind::Map) {
          if ((*idx)->type.kind() != Type::Kind::String)
            return Error(p, fmt::format("map key must be a string, not {}", (*idx)->type.Name()));
          n = std::make_shared<MapIndex>(n, *idx, n->type.Elem(), p);
        } else {
          return Error(p, fmt::format("{} cannot be indexed", n->type.Name()));
        }
      } else {
        return n;
      }
    }
  }

  Result<NodePtr> TimeCall(const NodePtr& t, const std::string& name, std::size_t p) {
    static const std::pair<const char*, TimePart> kParts[] = {
        {"Unix", TimePart::Unix},     {"Year", TimePart::Year},     {"Month", TimePart::Month},
        {"Day", TimePart::Day},       {"Hour", TimePart::Hour},     {"Minute", TimePart::Minute},
        {"Second", TimePart::Second}, {"Weekday", TimePart::Weekday}};
    for (const auto& [n, part] : kParts) {
      if (name != n) continue;
      if (auto st = Expect("("); !st) return Fail(st.error());
      // Any failure to find the closing parenthesis gets this message, so t.Year(1) is reported at
      // the method name.
      if (auto st = Expect(")"); !st) return Error(p, fmt::format("time.{} takes no arguments", name));
      return NodePtr(std::make_shared<TimeMethod>(t, part, p));
    }
    return Error(p, fmt::format("time has no method {:?}", name));
  }

  // Shared by calls and list literals. The opening token must already be consumed; the closing one
  // is consumed here.
  Result<std::vector<NodePtr>> ParseArgs(std::string_view close) {
    std::vector<NodePtr> args;
    if (IsPunct(close)) {
      if (auto st = Next(); !st) return Fail(st.error());
      return args;
    }
    for (;;) {
      auto a = ParseOr();
      if (!a) return Fail(a.error());
      args.push_back(*a);
      if (IsPunct(",")) {
        // After a comma another expression is required, so a trailing comma as in f(a,) fails in
        // ParsePrimary at the closing token.
        if (auto st = Next(); !st) return Fail(st.error());
        continue;
      }
      if (auto st = Expect(close); !st) return Fail(st.error());
      return args;
    }
  }

  Result<NodePtr> ParsePrimary() {
    std::size_t p = tok_.pos;
    switch (tok_.kind) {
      case Tok::End: return Error(p, "unexpected end of expression");
      case Tok::Int: {
        // The value is taken before Next, which resets the token. The float and string cases
        // depend on the same order.
        auto v = Value::Int(tok_.i);
        if (auto st = Next(); !st) return Fail(st.error());
        return NodePtr(std::make_shared<Literal>(v, Type::Int(), p));
      }
      case Tok::Float: {
        auto v = Value::Float(tok_.d);
        if (auto st = Next(); !st) return Fail(st.error());
        return NodePtr(std::make_shared<Literal>(v, Type::Float(), p));
      }
      case Tok::String: {
        auto v = Value::String(tok_.text);
        if (auto st = Next(); !st) return Fail(st.error());
        return NodePtr(std::make_shared<Literal>(v, Type::String(), p));
      }
      case Tok::Punct: break;
      case Tok::Name: return ParseName();
    }
    if (IsPunct("(")) {
      DepthGuard g(depth_);
      if (auto st = Next(); !st) return Fail(st.error());
      auto inner = ParseOr();
      if (!inner) return inner;
      if (auto st = Expect(")"); !st) return Fail(st.error());
      // Parentheses leave no node behind: the inner node is returned with its own position, and
      // grouping is expressed by the tree's shape.
      return inner;
    }
    if (IsPunct("[")) {
      DepthGuard g(depth_);
      if (auto st = Next(); !st) return Fail(st.error());
      auto elems = ParseArgs("]");
      if (!elems) return Fail(elems.error());
      // The element type comes from the elements, so there is nothing to derive it from here.
      if (elems->empty()) return Error(p, "an empty list literal has no element type");
      Type elem = (*elems)[0]->type;
      for (const auto& e : *elems) {
        // Widens as it goes: for [1, 2.5, 3] the type starts as int, becomes float at 2.5 and
        // stays float at 3. Other elements must equal the first one's type.
        if (e->type.IsNumber() && elem.IsNumber()) {
          if (e->type.kind() == Type::Kind::Float) elem = Type::Float();
        } else if (!(e->type == elem)) {
          return Error(e->pos, fmt::format("list elements must share a type: {} among {}", e->type.Name(), elem.Name()));
        }
      }
      return NodePtr(std::make_shared<ListLiteral>(std::move(*elems), Type::List(elem), p));
    }
    return Error(p, fmt::format("unexpected {}", Describe(tok_)));
  }

  Result<NodePtr> ParseName() {
    std::size_t p = tok_.pos;
    std::string name = tok_.text;
    if (name == "true" || name == "false") {
      if (auto st = Next(); !st) return Fail(st.error());
      return NodePtr(std::make_shared<Literal>(Value::Bool(name == "true"), Type::Bool(), p));
    }
    static const char* kReserved[] = {"and", "or", "not", "in", "contains", "startsWith", "endsWith", "matches"};
    // Reached when an operand is expected, so an operator word here is misplaced. It also means
    // that a variable or function with such a name cannot be used in an expression.
    for (const char* w : kReserved) {
      if (name == w) return Error(p, fmt::format("unexpected {:?}", name));
    }
    if (auto st = Next(); !st) return Fail(st.error());
    if (IsPunct("(")) {
      if (auto st = Next(); !st) return Fail(st.error());
      DepthGuard g(depth_);
      auto args = ParseArgs(")");
      if (!args) return Fail(args.error());
      // The built-in length applies unless the environment defines its own function of that name,
      // which then takes over.
      if (name == "len" && !env_.FindFunction("len")) {
        if (args->size() != 1) return Error(p, fmt::format("len takes 1 argument, got {}", args->size()));
        auto k = (*args)[0]->type.kind();
        if (k != Type::Kind::String && k != Type::Kind::List && k != Type::Kind::Map)
          return Error(p, fmt::format("len needs a string, list or map, not {}", (*args)[0]->type.Name()));
        return NodePtr(std::make_shared<Len>((*args)[0], p));
      }
      std::shared_ptr<const Function> fn;
      for (const auto& f : env_.funcs_) {
        // The loop does not stop at a match, so if a name occurs more than once the last entry is
        // used.
        if (f->name == name) fn = f;
      }
      if (!fn) return Error(p, fmt::format("unknown function {:?}", name));
      if (args->size() != fn->params.size())
        return Error(p, fmt::format("{} takes {} argument{}, got {}", name, fn->params.size(),
                                    fn->params.size() == 1 ? "" : "s", args->size()));
      for (std::size_t i = 0; i < args->size(); ++i) {
        const Type& want = fn->params[i];
        const Type& got = (*args)[i]->type;
        if (got == want) continue;
        if (want.kind() == Type::Kind::Float && got.kind() == Type::Kind::Int) continue;  // promoted below
        return Error((*args)[i]->pos, fmt::format("argument {} of {} must be {}, not {}", i + 1, name, want.Name(), got.Name()));
      }
      for (std::size_t i = 0; i < args->size(); ++i) {
        // Adding the float constant 0 wraps the int in a float-typed Arith, so 3 arrives as 3.0
        // and the implementation sees the kind it declared.
        if (fn->params[i].kind() == Type::Kind::Float && (*args)[i]->type.kind() == Type::Kind::Int) {
          (*args)[i] = std::make_shared<Arith>(Op::Add, (*args)[i],
                                               std::make_shared<Literal>(Value::Float(0), Type::Float(), p),
                                               Type::Float(), (*args)[i]->pos);
        }
      }
      Function::Impl bound;
      if (fn->bind) {
        // One entry per argument in the same order, null where the value is not a plain literal.
        // That includes -1, which is a Negate node, and an int promoted above, which is now an
        // Arith. The pointers lead into nodes that the Call goes on to own, so they stay valid
        // with it.
        std::vector<const Value*> consts;
        for (const auto& a : *args) {
          const auto* lit = dynamic_cast<const Literal*>(a.get());
          consts.push_back(lit != nullptr ? &lit->v : nullptr);
        }
        bound = fn->bind(consts);
      }
      // If there is no `bind`, or it returned an empty implementation, Call falls back to the
      // function's general one.
      return NodePtr(std::make_shared<Call>(fn, std::move(*args), std::move(bound), p));
    }
    int slot = env_.Slot(name);
    // The name is resolved to a slot now, so evaluation reads variables by index and does no name
    // lookup.
    if (slot < 0) return Error(p, fmt::format("unknown name {:?}", name));
    return NodePtr(std::make_shared<Var>(slot, env_.Variables()[static_cast<std::size_t>(slot)].second, p));
  }

  std::string_view text_;
  const Env& env_;
  // The single token of lookahead.
  Token tok_;
  // Offset of the first byte after `tok_`, where the next call to Next starts.
  std::size_t pos_ = 0;
  // Current nesting, changed through DepthGuard.
  int depth_ = 0;
};

Result<Program> Compile(std::string_view text, const Env& env) {
  Compiler c(text, env);
  auto root = c.Run();
  if (!root) return Fail(root.error());
  Program p;
  // The text is copied because the Program may outlive the caller's view and needs it for error
  // positions. The environment itself is not kept; its number of variables is recorded for the
  // check before evaluation.
  p.text_ = std::string(text);
  p.root_ = *root;
  p.var_count_ = env.Variables().size();
  return p;
}

// Requires a program that Compile returned, as the root is read directly.
const Type& Program::ResultType() const { return root_->type; }

Result<Value> Program::Eval(std::span<const Value> vars) const {
  if (!root_) return Fail("expression was not compiled");
  // The count must match exactly, since Var indexes the span unchecked. Values must also be in the
  // order of the environment's variables; their types are not verified here.
  if (vars.size() != var_count_) return Failf("expression needs {} variables, got {}", var_count_, vars.size());
  try {
    auto v = root_->Eval(Frame{vars, text_});
    // A borrowed result points into the variables, a host object or this program's constants.
    // Making it owned lets the caller keep it after those are gone.
    if (v && v->Borrows()) return v->Owned();
    return v;
  } catch (const std::exception& e) {
    return Failf("evaluation failed: {}", e.what());
  } catch (...) {
    return Fail("evaluation failed");
  }
}

Result<bool> Program::Test(std::span<const Value> vars) const {
  if (!root_) return Fail("expression was not compiled");
  if (vars.size() != var_count_) return Failf("expression needs {} variables, got {}", var_count_, vars.size());
  try {
    const Frame f{vars, text_};
    // A bool root is tested directly, without wrapping the answer in a Value.
    if (root_->type.kind() == Type::Kind::Bool) return root_->Test(f);
    // A result of another type counts as false, whatever its value. It is still evaluated, so that
    // an error such as a division by zero is reported instead of hidden behind that false.
    auto v = root_->Eval(f);
    if (!v) return tl::unexpected(std::move(v.error()));
    return false;
  } catch (const std::exception& e) {
    return Failf("evaluation failed: {}", e.what());
  } catch (...) {
    return Fail("evaluation failed");
  }
}

}  // namespace kivo::expr

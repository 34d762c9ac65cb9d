/*
 * Builds, compares, copies and prints the expression engine's types and values, and keeps the
 * tables that names are resolved against. A string value either has a holder that owns its bytes
 * or borrows them from somewhere else. Borrows searches containers for borrowed text and Owned
 * rebuilds what it finds, so a text result can outlive the record it was read from. Variables and
 * functions are found by a linear search in the order they were added, and a variable's position
 * is its slot.
 */
#include <cmath>
#include <ctime>
#include <stdexcept>

#include "lib/expr/expr.hpp"

namespace kivo::expr {

Type Type::List(Type elem) {
  Type t(Kind::List);
  // A type can't contain itself by value, so the element type sits behind a shared const pointer.
  t.elem_ = std::make_shared<const Type>(std::move(elem));
  return t;
}

Type Type::Map(Type value) {
  Type t(Kind::Map);
  t.elem_ = std::make_shared<const Type>(std::move(value));
  return t;
}

Type Type::Record(std::shared_ptr<const RecordType> r) {
  Type t(Kind::Record);
  t.record_ = std::move(r);
  return t;
}

std::string Type::Name() const {
  switch (kind_) {
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Float: return "float";
    case Kind::String: return "string";
    case Kind::Time: return "time";
    case Kind::List: return "list(" + elem_->Name() + ")";
    // Names nest by recursion: a map of lists of strings prints as map(list(string)).
    case Kind::Map: return "map(" + elem_->Name() + ")";
    case Kind::Record: return record_->Name();
  }
  return "?";
}

bool Type::operator==(const Type& o) const {
  if (kind_ != o.kind_) return false;
  if (kind_ == Kind::List || kind_ == Kind::Map) return *elem_ == *o.elem_;
  // Records compare by identity, so two record types with the same name and fields are still
  // different types. Lists and maps compare by structure.
  if (kind_ == Kind::Record) return record_ == o.record_;
  return true;
}

Time Time::FromSystem(std::chrono::system_clock::time_point t, int32_t offset_seconds) {
  // The offset is stored beside the instant and doesn't shift it.
  return Time{std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(), offset_seconds};
}

Value Value::StringList(const std::vector<std::string>& items) {
  Value::Array l;
  l.reserve(items.size());
  for (const auto& s : items) l.push_back(String(s));
  return List(std::move(l));
}

Value Value::Zero(const Type& t) {
  switch (t.kind()) {
    case Type::Kind::Bool: return Bool(false);
    case Type::Kind::Int: return Int(0);
    case Type::Kind::Float: return Float(0);
    // A literal lives as long as the program, so this view can't dangle.
    case Type::Kind::String: return StringRef("");
    case Type::Kind::Time: return Time({});
    case Type::Kind::List: {
      // Zero lists share one immutable empty array, so no new array is allocated after the first
      // call.
      static const auto empty = std::make_shared<const Value::Array>();
      return List(empty);
    }
    case Type::Kind::Map: {
      static const auto empty = std::make_shared<const Value::Dict>();
      return Map(empty);
    }
    case Type::Kind::Record: {
      Value v(Kind::Record);
      // The type is kept but the object is null, so fields must not be read from this value
      // without testing the pointer.
      v.u_.r = RecordRef{t.Record(), nullptr};
      return v;
    }
  }
  return {};
}

Value Value::String(std::string s) {
  auto owner = std::make_shared<const std::string>(std::move(s));
  Value v(Kind::String);
  // The view must be taken from the string after its move to the heap. Short strings keep their
  // bytes inside the object, so a pointer taken from s beforehand would dangle.
  v.u_.s = {owner->data(), owner->size()};
  v.hold_ = std::move(owner);
  return v;
}

void Value::WrongKind() { throw std::logic_error("value read as another type"); }

bool Value::Borrows() const {
  if (IsString()) return hold_ == nullptr;
  if (IsList()) {
    for (const auto& v : AsList())
      if (v.Borrows()) return true;
  }
  if (IsMap()) {
    for (const auto& [k, v] : AsMap())
      if (v.Borrows()) return true;
  }
  // Records end here too and give false, so Owned doesn't copy the object a record points to; its
  // lifetime stays with the caller.
  return false;
}

Value Value::Owned() const {
  if (!Borrows()) return *this;
  if (IsString()) return String(std::string(AsString()));
  if (IsList()) {
    Value::Array out;
    out.reserve(AsList().size());
    for (const auto& v : AsList()) out.push_back(v.Owned());
    return List(std::move(out));
  }
  // Only strings, lists and maps can borrow, so what is left here is a map.
  Value::Dict out;
  for (const auto& [k, v] : AsMap()) out.emplace(k, v.Owned());
  return Map(std::move(out));
}

namespace {
std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Read as unsigned so that UTF-8 bytes from 0x80 up pass through unchanged; as negative chars
  // they would fall below 0x20 and be escaped. A newline becomes \x0a.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}
}  // namespace

std::string Value::DebugString() const {
  if (IsBool()) return AsBool() ? "true" : "false";
  if (IsInt()) return std::to_string(AsInt());
  if (IsFloat()) {
    double d = AsFloat();
    std::string s = fmt::format("{}", d);
    // Keeps a whole float distinct from an int: 3 becomes 3.0, while 1e+20, inf and nan stay as
    // they are.
    if (std::isfinite(d) && s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
  }
  if (IsString()) return Quote(AsString());
  // Fractions of a second are dropped. 1767323045 seconds at offset -18000 prints as
  // time(1767323045s-18000s).
  if (IsTime()) return fmt::format("time({}s{:+}s)", AsTime().unix_nanos / 1000000000, AsTime().offset_seconds);
  if (IsList()) {
    std::string out = "[";
    for (const auto& v : AsList()) {
      // A length above 1 means something follows the opening bracket, so the first element gets no
      // comma.
      if (out.size() > 1) out += ", ";
      out += v.DebugString();
    }
    return out + "]";
  }
  if (IsMap()) {
    std::string out = "{";
    for (const auto& [k, v] : AsMap()) {
      if (out.size() > 1) out += ", ";
      out += Quote(k) + ": " + v.DebugString();
    }
    return out + "}";
  }
  if (IsRecord()) {
    const auto& r = AsRecord();
    return r.type ? r.type->Name() + "{}" : "record{}";
  }
  return "<none>";
}

const RecordType::Field* RecordType::Find(std::string_view name) const {
  for (const auto& f : fields_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Env& Env::Variable(std::string name, Type type) {
  // Adding a name twice leaves the later entry unreachable, because Slot stops at the first match.
  vars_.emplace_back(std::move(name), std::move(type));
  return *this;
}

Env& Env::Func(Function f) {
  // Each function has its own allocation, so pointers from FindFunction survive later additions to
  // the table.
  funcs_.push_back(std::make_shared<const Function>(std::move(f)));
  return *this;
}

int Env::Slot(std::string_view name) const {
  for (std::size_t i = 0; i < vars_.size(); ++i) {
    if (vars_[i].first == name) return static_cast<int>(i);
  }
  return -1;
}

const Function* Env::FindFunction(std::string_view name) const {
  for (const auto& f : funcs_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

}  // namespace kivo::expr

// An environment shaped like the traffic policy's, shared by the engine's tests and fuzz target.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "lib/expr/expr.hpp"

namespace kivo::expr::testing {

struct Url {
  std::string scheme, host, path, raw_query;
};
struct Req {
  std::string method = "GET", host = "example.test", proto = "HTTP/1.1", user_agent, remote_addr;
  int64_t content_length = 0;
  Url url;
  std::map<std::string, std::vector<std::string>> headers;
  // Mutable because the lookup receives a const Req. Map nodes don't move on insertion, so the
  // pointers handed out stay valid as more names are looked up. The lists borrow their texts from
  // headers, which must therefore stay unchanged, and one Req must not be evaluated by two threads
  // at once when the lookup is on.
  mutable std::map<std::string, Value, std::less<>> looked_up;  // lists made by the Headers lookup
};
struct Meta {
  Time time;
  std::string request_id;
};

struct PolicyEnv {
  std::shared_ptr<RecordType> url_type = std::make_shared<RecordType>("URL");
  std::shared_ptr<RecordType> req_type = std::make_shared<RecordType>("Request");
  std::shared_ptr<RecordType> meta_type = std::make_shared<RecordType>("Metadata");
  Env env;
  // Shared, so the closure that counts stays valid if the environment is copied; copies add to the
  // same count.
  std::shared_ptr<std::atomic<int>> binds = std::make_shared<std::atomic<int>>(0);

  // With `lookup`, req.Headers['X'] reads one list through the field's lookup instead of the map.
  explicit PolicyEnv(bool lookup = false) {
    // Texts borrowed from the record, like the policy's own environment.
    url_type->Add<Url>("Scheme", Type::String(), [](const Url& u) { return Value::StringRef(u.scheme); })
        .Add<Url>("Host", Type::String(), [](const Url& u) { return Value::StringRef(u.host); })
        .Add<Url>("Path", Type::String(), [](const Url& u) { return Value::StringRef(u.path); })
        .Add<Url>("RawQuery", Type::String(), [](const Url& u) { return Value::StringRef(u.raw_query); });
    // The URL getter captures this pointer by value, which keeps the record type alive for as long
    // as the getter exists.
    auto url = url_type;
    req_type->Add<Req>("Method", Type::String(), [](const Req& r) { return Value::StringRef(r.method); })
        .Add<Req>("Host", Type::String(), [](const Req& r) { return Value::StringRef(r.host); })
        .Add<Req>("Proto", Type::String(), [](const Req& r) { return Value::StringRef(r.proto); })
        .Add<Req>("UserAgent", Type::String(), [](const Req& r) { return Value::StringRef(r.user_agent); })
        .Add<Req>("RemoteAddr", Type::String(), [](const Req& r) { return Value::StringRef(r.remote_addr); })
        .Add<Req>("ContentLength", Type::Int(), [](const Req& r) { return Value::Int(r.content_length); })
        .Add<Req>("URL", Type::Record(url_type), [url](const Req& r) { return Value::Record(*url, &r.url); })
        .Add<Req>("Headers", Type::Map(Type::List(Type::String())), [](const Req& r) {
          // Each read of Headers rebuilds the whole map and copies its texts, unlike the borrowed
          // string fields above.
          Value::Dict m;
          for (const auto& [k, v] : r.headers) m.emplace(k, Value::StringList(v));
          return Value::Map(std::move(m));
        });
    if (lookup) {
      req_type->Lookup<Req>([](const Req& r, std::string_view name) -> const Value* {
        auto it = r.headers.find(std::string(name));
        // Null means the header is absent. A header with no values still gives a pointer, to an
        // empty list. The match is exact, so "user-agent" doesn't find "User-Agent".
        if (it == r.headers.end()) return nullptr;
        Value::Array items;
        for (const auto& v : it->second) items.push_back(Value::StringRef(v));
        // If the name was looked up before, try_emplace keeps the first list and drops the new
        // one, so earlier pointers remain good.
        return &r.looked_up.try_emplace(it->first, Value::List(std::move(items))).first->second;
      });
    }
    meta_type->Add<Meta>("Time", Type::Time(), [](const Meta& m) { return Value::Time(m.time); })
        .Add<Meta>("RequestID", Type::String(), [](const Meta& m) { return Value::StringRef(m.request_id); });
    // The order matters: req becomes slot 0 and meta slot 1, and Vars must return its values in
    // the same order.
    env.Variable("req", Type::Record(req_type)).Variable("meta", Type::Record(meta_type));
    env.Func({"IsIP", {Type::String()}, Type::Bool(), [](std::span<const Value> a) -> Result<Value> {
                return Value::Bool(a[0].AsString().find('.') != std::string::npos);
              }});
    env.Func({"RandInt", {Type::Int(), Type::Int()}, Type::Int(), [](std::span<const Value> a) -> Result<Value> {
                if (a[1].AsInt() - a[0].AsInt() > 1000000) return Fail("span too wide");
                // The low bound comes back unchanged, so RandInt(3, 9) gives 3 on every run.
                return Value::Int(a[0].AsInt());
              }});
    env.Func({"Half", {Type::Float()}, Type::Float(),
              [](std::span<const Value> a) -> Result<Value> { return Value::Float(a[0].AsFloat() / 2); }});
    // Returns fixed text, declared as a string and not as a time, so results can be compared
    // exactly.
    env.Func({"TimeNow", {}, Type::String(), [](std::span<const Value>) -> Result<Value> {
                return Value::String("2026-01-02T03:04:05Z");
              }});
    env.Func({"Throws", {}, Type::Bool(), [](std::span<const Value>) -> Result<Value> {
                // Leaves by exception instead of a failed Result, which gives callers the second
                // way a native function can fail.
                throw std::runtime_error("native failure");
              }});
    // A function with a form bound to a constant second argument; `bound` counts the call sites
    // that took it.
    auto bound = binds;
    env.Func({"HasPrefix", {Type::String(), Type::String()}, Type::Bool(),
              [](std::span<const Value> a) -> Result<Value> { return Value::Bool(a[0].AsString().starts_with(a[1].AsString())); },
              [bound](std::span<const Value* const> consts) -> Function::Impl {
                // A null entry means that argument isn't a constant. Returning no implementation
                // leaves the call on the general form above, and the counter is untouched.
                if (consts[1] == nullptr) return nullptr;
                bound->fetch_add(1);
                // The prefix is copied into the closure, so it doesn't depend on consts after
                // binding.
                return [p = std::string(consts[1]->AsString())](std::span<const Value> a) -> Result<Value> {
                  // substr stops at the end of the text, so a short text gives false: "ab" against
                  // "abc" compares "ab" with "abc".
                  return Value::Bool(a[0].AsString().substr(0, p.size()) == p);
                };
              }});
  }

  // The values hold the addresses of r and m, so both, and this environment's record types, must
  // outlive the vector and whatever is borrowed from it.
  std::vector<Value> Vars(const Req& r, const Meta& m) const {
    return {Value::Record(*req_type, &r), Value::Record(*meta_type, &m)};
  }
};

}  // namespace kivo::expr::testing

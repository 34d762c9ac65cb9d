// An environment shaped like the traffic policy's, shared by the engine's tests and fuzz target.
#pragma once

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

  PolicyEnv() {
    url_type->Add<Url>("Scheme", Type::String(), [](const Url& u) { return Value::String(u.scheme); })
        .Add<Url>("Host", Type::String(), [](const Url& u) { return Value::String(u.host); })
        .Add<Url>("Path", Type::String(), [](const Url& u) { return Value::String(u.path); })
        .Add<Url>("RawQuery", Type::String(), [](const Url& u) { return Value::String(u.raw_query); });
    auto url = url_type;
    req_type->Add<Req>("Method", Type::String(), [](const Req& r) { return Value::String(r.method); })
        .Add<Req>("Host", Type::String(), [](const Req& r) { return Value::String(r.host); })
        .Add<Req>("Proto", Type::String(), [](const Req& r) { return Value::String(r.proto); })
        .Add<Req>("UserAgent", Type::String(), [](const Req& r) { return Value::String(r.user_agent); })
        .Add<Req>("RemoteAddr", Type::String(), [](const Req& r) { return Value::String(r.remote_addr); })
        .Add<Req>("ContentLength", Type::Int(), [](const Req& r) { return Value::Int(r.content_length); })
        .Add<Req>("URL", Type::Record(url_type), [url](const Req& r) { return Value::Record(*url, &r.url); })
        .Add<Req>("Headers", Type::Map(Type::List(Type::String())), [](const Req& r) {
          Value::Dict m;
          for (const auto& [k, v] : r.headers) m.emplace(k, Value::StringList(v));
          return Value::Map(std::move(m));
        });
    meta_type->Add<Meta>("Time", Type::Time(), [](const Meta& m) { return Value::Time(m.time); })
        .Add<Meta>("RequestID", Type::String(), [](const Meta& m) { return Value::String(m.request_id); });
    env.Variable("req", Type::Record(req_type)).Variable("meta", Type::Record(meta_type));
    env.Func({"IsIP", {Type::String()}, Type::Bool(), [](std::span<const Value> a) -> Result<Value> {
                return Value::Bool(a[0].AsString().find('.') != std::string::npos);
              }});
    env.Func({"RandInt", {Type::Int(), Type::Int()}, Type::Int(), [](std::span<const Value> a) -> Result<Value> {
                if (a[1].AsInt() - a[0].AsInt() > 1000000) return Fail("span too wide");
                return Value::Int(a[0].AsInt());
              }});
    env.Func({"Half", {Type::Float()}, Type::Float(),
              [](std::span<const Value> a) -> Result<Value> { return Value::Float(a[0].AsFloat() / 2); }});
    env.Func({"TimeNow", {}, Type::String(), [](std::span<const Value>) -> Result<Value> {
                return Value::String("2026-01-02T03:04:05Z");
              }});
    env.Func({"Throws", {}, Type::Bool(), [](std::span<const Value>) -> Result<Value> {
                throw std::runtime_error("native failure");
              }});
  }

  std::vector<Value> Vars(const Req& r, const Meta& m) const {
    return {Value::Record(*req_type, &r), Value::Record(*meta_type, &m)};
  }
};

}  // namespace kivo::expr::testing

#include "pkg/httputil/entry.hpp"

#include <memory>

namespace kivo::httputil {

namespace {

json::Json headersJSON(const HeaderMap* h) {
  if (!h) return nullptr;
  json::Json o = json::Json::object();
  for (const auto& [k, v] : *h) o[k] = v;  // std::map: ascending byte order
  return o;
}
const HeaderMap* mapOf(const EntryHeaders& h) { return h ? &*h : nullptr; }
const HeaderMap* mapOf(const std::optional<HeaderMap>& h) { return h ? &*h : nullptr; }

}  // namespace

EntryHeaders EntryHeaders::FromFields(Fields fields) {
  EntryHeaders h;
  h.present_ = true;
  h.fields_ = std::move(fields);
  return h;
}

EntryHeaders::EntryHeaders(const EntryHeaders& o) : present_(o.present_), fields_(o.fields_) {
  if (const HeaderMap* m = o.map_.load(std::memory_order_acquire)) map_.store(new HeaderMap(*m), std::memory_order_relaxed);
}

EntryHeaders::EntryHeaders(EntryHeaders&& o) noexcept
    : present_(o.present_), fields_(std::move(o.fields_)), map_(o.map_.exchange(nullptr, std::memory_order_acq_rel)) {
  o.present_ = false;
}

EntryHeaders& EntryHeaders::operator=(const EntryHeaders& o) {
  if (this != &o) *this = EntryHeaders(o);
  return *this;
}

EntryHeaders& EntryHeaders::operator=(EntryHeaders&& o) noexcept {
  if (this != &o) {
    present_ = o.present_;
    fields_ = std::move(o.fields_);
    delete map_.exchange(o.map_.exchange(nullptr, std::memory_order_acq_rel), std::memory_order_acq_rel);
    o.present_ = false;
  }
  return *this;
}

const HeaderMap& EntryHeaders::map() const {
  if (HeaderMap* m = map_.load(std::memory_order_acquire)) return *m;
  auto built = std::make_unique<HeaderMap>();
  for (const auto& [name, value] : fields_) (*built)[name].push_back(value);
  HeaderMap* expected = nullptr;
  // Another reader may have built it meanwhile: theirs is kept, this one goes.
  if (map_.compare_exchange_strong(expected, built.get(), std::memory_order_acq_rel)) return *built.release();
  return *expected;
}

const HeaderMap& EntryHeaders::value() const {
  if (!present_) throw std::bad_optional_access();
  return map();
}

EntryHeaders::operator std::optional<HeaderMap>() const {
  if (!present_) return std::nullopt;
  return map();
}

void to_json(json::Json& j, const EntryRequest& v) {
  j = json::Json::object();
  j["host"] = v.Host;
  j["proto"] = v.Proto;
  j["method"] = v.Method;
  j["path"] = v.Path;
  j["request_uri"] = v.RequestURI;
  j["raw_query"] = v.RawQuery;
  j["user_agent"] = v.UserAgent;
  j["remote_addr"] = v.RemoteAddr;
  j["body"] = v.Body;
  j["body_size"] = v.BodySize;
  j["headers"] = headersJSON(mapOf(v.Headers));
  if (!v.OriginalEncoding.empty()) j["original_encoding"] = v.OriginalEncoding;
  if (v.BodyWasConvertedToDataURI) j["body_was_converted_to_data_uri"] = true;
}

void to_json(json::Json& j, const EntryResponse& v) {
  j = json::Json::object();
  j["status"] = v.Status;
  j["status_code"] = v.StatusCode;
  j["body"] = v.Body;
  j["body_size"] = v.BodySize;
  j["headers"] = headersJSON(mapOf(v.Headers));
  if (!v.OriginalEncoding.empty()) j["original_encoding"] = v.OriginalEncoding;
  if (v.BodyWasConvertedToDataURI) j["body_was_converted_to_data_uri"] = true;
}

void to_json(json::Json& j, const Entry& v) {
  j = json::Json::object();
  j["id"] = v.ID;
  j["host"] = v.Host;
  j["duration"] = static_cast<int64_t>(v.Duration.count());
  j["request"] = v.Request;
  j["response"] = v.Response;
  j["create_time"] = v.CreateTime.UTC().FormatRFC3339Nano();
}

namespace {

void appendKey(std::string& out, std::string_view key) {
  out += '"';
  out += key;  // keys are plain ASCII names
  out += "\":";
}

void appendText(std::string& out, std::string_view key, std::string_view value) {
  appendKey(out, key);
  json::AppendQuoted(out, value);
  out += ',';
}

void appendInt(std::string& out, std::string_view key, int64_t value) {
  appendKey(out, key);
  out += std::to_string(value);
  out += ',';
}

void appendHeaders(std::string& out, const EntryHeaders& h) {
  appendKey(out, "headers");
  if (!h) {
    out += "null";
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [name, values] : *h) {
    if (!first) out += ',';
    first = false;
    json::AppendQuoted(out, name);
    out += ":[";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i) out += ',';
      json::AppendQuoted(out, values[i]);
    }
    out += ']';
  }
  out += '}';
}

// The tail both halves share: headers, then the two members left out when empty.
void appendBodyTail(std::string& out, const EntryHeaders& h, const std::string& enc, bool dataURI) {
  appendHeaders(out, h);
  if (!enc.empty()) {
    out += ',';
    appendKey(out, "original_encoding");
    json::AppendQuoted(out, enc);
  }
  if (dataURI) out += ",\"body_was_converted_to_data_uri\":true";
  out += '}';
}

}  // namespace

void AppendJSON(std::string& out, const Entry& v) {
  out += '{';
  appendText(out, "id", v.ID);
  appendText(out, "host", v.Host);
  appendInt(out, "duration", static_cast<int64_t>(v.Duration.count()));
  const auto& rq = v.Request;
  appendKey(out, "request");
  out += '{';
  appendText(out, "host", rq.Host);
  appendText(out, "proto", rq.Proto);
  appendText(out, "method", rq.Method);
  appendText(out, "path", rq.Path);
  appendText(out, "request_uri", rq.RequestURI);
  appendText(out, "raw_query", rq.RawQuery);
  appendText(out, "user_agent", rq.UserAgent);
  appendText(out, "remote_addr", rq.RemoteAddr);
  appendText(out, "body", rq.Body);
  appendInt(out, "body_size", rq.BodySize);
  appendBodyTail(out, rq.Headers, rq.OriginalEncoding, rq.BodyWasConvertedToDataURI);
  out += ',';
  const auto& rs = v.Response;
  appendKey(out, "response");
  out += '{';
  appendText(out, "status", rs.Status);
  appendInt(out, "status_code", rs.StatusCode);
  appendText(out, "body", rs.Body);
  appendInt(out, "body_size", rs.BodySize);
  appendBodyTail(out, rs.Headers, rs.OriginalEncoding, rs.BodyWasConvertedToDataURI);
  out += ',';
  appendKey(out, "create_time");
  json::AppendQuoted(out, v.CreateTime.UTC().FormatRFC3339Nano());
  out += '}';
}

void to_json(json::Json& j, const ReplayOptions& v) {
  j = json::Json::object();
  j["method"] = v.Method;
  j["path"] = v.Path;
  j["body"] = v.Body;
  j["headers"] = headersJSON(mapOf(v.Headers));
  if (!v.OriginalEncoding.empty()) j["original_encoding"] = v.OriginalEncoding;
  if (v.BodyWasConvertedToDataURI) j["body_was_converted_to_data_uri"] = true;
}

void from_json(const json::Json& j, ReplayOptions& v) {
  if (j.is_null()) return;
  if (!j.is_object()) throw json::Json::type_error::create(302, "cannot unmarshal " + std::string(j.type_name()) + " into ReplayOptions", &j);
  auto text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return;
    if (!it->is_string()) throw json::Json::type_error::create(302, std::string(key) + " must be a string", &*it);
    out = it->get<std::string>();
  };
  text("method", v.Method);
  text("path", v.Path);
  text("body", v.Body);
  text("original_encoding", v.OriginalEncoding);
  if (auto it = j.find("body_was_converted_to_data_uri"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) throw json::Json::type_error::create(302, "body_was_converted_to_data_uri must be a boolean", &*it);
    v.BodyWasConvertedToDataURI = it->get<bool>();
  }
  if (auto it = j.find("headers"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) throw json::Json::type_error::create(302, "headers must be an object", &*it);
    HeaderMap h;
    for (auto& [name, values] : it->items()) {
      auto& list = h[name];
      if (values.is_null()) continue;
      if (!values.is_array()) throw json::Json::type_error::create(302, "header values must be an array of strings", &values);
      for (const auto& x : values) {
        if (!x.is_string()) throw json::Json::type_error::create(302, "header values must be an array of strings", &x);
        list.push_back(x.get<std::string>());
      }
    }
    v.Headers = std::move(h);
  }
}

Result<ReplayOptions> DecodeReplayOptions(std::string_view body) {
  ReplayOptions o;
  if (body.empty()) return o;
  auto j = json::Unmarshal(body);
  if (!j) return Fail(j.error());
  try {
    from_json(*j, o);
  } catch (const json::Json::exception& e) {
    return Fail(Error(std::string("json: ") + e.what()));
  }
  return o;
}

}  // namespace kivo::httputil

/*
 * Turns captured entries and replay options into JSON, reads replay options back, and keeps the
 * header map that is built on demand. An entry has two routes to JSON: to_json fills a document,
 * while EntryWriter appends text straight to a buffer. Both must give the same text, so a change
 * to member names, their order or the conditions for leaving one out has to be made in both.
 * Either route may be the first to ask for an entry's header map, and so the one that builds it.
 */
#include "pkg/httputil/entry.hpp"

#include <memory>

#include "lib/text/json_escape.hpp"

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

// Only stores the fields; the map waits for the first read. The flag is set apart from the fields
// so that an empty list still counts as present.
EntryHeaders EntryHeaders::FromFields(Fields fields) {
  EntryHeaders h;
  h.present_ = true;
  h.fields_ = std::move(fields);
  return h;
}

// A map already built is copied too, not shared, because each object deletes its own. It can't be
// left to a rebuild from the fields: an object made from a HeaderMap has no fields, and the map is
// its only data.
EntryHeaders::EntryHeaders(const EntryHeaders& o) : present_(o.present_), fields_(o.fields_) {
  if (const HeaderMap* m = o.map_.load(std::memory_order_acquire)) map_.store(new HeaderMap(*m), std::memory_order_relaxed);
}

// The source's pointer is swapped for null, so its destructor doesn't delete the map that now
// belongs here.
EntryHeaders::EntryHeaders(EntryHeaders&& o) noexcept
    : present_(o.present_), fields_(std::move(o.fields_)), map_(o.map_.exchange(nullptr, std::memory_order_acq_rel)) {
  o.present_ = false;
}

EntryHeaders& EntryHeaders::operator=(const EntryHeaders& o) {
  // The copy is made in a temporary first, so if it throws, this object is unchanged.
  if (this != &o) *this = EntryHeaders(o);
  return *this;
}

EntryHeaders& EntryHeaders::operator=(EntryHeaders&& o) noexcept {
  if (this != &o) {
    present_ = o.present_;
    fields_ = std::move(o.fields_);
    // The inner exchange takes the other object's map; the outer one installs it and returns the
    // old map for deletion. References obtained from that old map are dead from here on.
    delete map_.exchange(o.map_.exchange(nullptr, std::memory_order_acq_rel), std::memory_order_acq_rel);
    o.present_ = false;
  }
  return *this;
}

// Fields are added in arrival order, so X-B: 1, Accept: a, X-B: 2 become Accept [a] and X-B [1,
// 2]. Once the pointer is set, later reads return the same map. The acquire load pairs with the
// release in the exchange below, so a reader that sees the pointer also sees the finished map.
const HeaderMap& EntryHeaders::map() const {
  if (HeaderMap* m = map_.load(std::memory_order_acquire)) return *m;
  auto built = std::make_unique<HeaderMap>();
  for (const auto& [name, value] : fields_) (*built)[name].push_back(value);
  HeaderMap* expected = nullptr;
  // Another reader may have built it meanwhile: theirs is kept, this one goes.
  if (map_.compare_exchange_strong(expected, built.get(), std::memory_order_acq_rel)) return *built.release();
  // The failed exchange has put the other reader's pointer into `expected`.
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
  // BodyString has its own allocator and is therefore a different type from std::string; the view
  // bridges the two.
  j["body"] = std::string(std::string_view(v.Body));
  j["body_size"] = v.BodySize;
  j["headers"] = headersJSON(mapOf(v.Headers));
  if (!v.OriginalEncoding.empty()) j["original_encoding"] = v.OriginalEncoding;
  if (v.BodyWasConvertedToDataURI) j["body_was_converted_to_data_uri"] = true;
}

void to_json(json::Json& j, const EntryResponse& v) {
  j = json::Json::object();
  j["status"] = v.Status;
  j["status_code"] = v.StatusCode;
  j["body"] = std::string(std::string_view(v.Body));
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

// Writes an entry's JSON text into a buffer that is handed on whenever it holds `spillAt` bytes:
// long texts (bodies, header values) are escaped a piece at a time, so the buffer never holds
// much more than that, whatever the entry holds.
class EntryWriter {
 public:
  EntryWriter(std::string& out, std::size_t spillAt, const JSONSpill* spill) : out_(out), spillAt_(spillAt), spill_(spill) {}

  bool entry(const Entry& v) {
    raw("{");
    text("id", v.ID);
    text("host", v.Host);
    integer("duration", static_cast<int64_t>(v.Duration.count()));
    const auto& rq = v.Request;
    key("request");
    raw("{");
    text("host", rq.Host);
    text("proto", rq.Proto);
    text("method", rq.Method);
    text("path", rq.Path);
    text("request_uri", rq.RequestURI);
    text("raw_query", rq.RawQuery);
    text("user_agent", rq.UserAgent);
    text("remote_addr", rq.RemoteAddr);
    text("body", rq.Body);
    integer("body_size", rq.BodySize);
    bodyTail(rq.Headers, rq.OriginalEncoding, rq.BodyWasConvertedToDataURI);
    raw(",");
    const auto& rs = v.Response;
    key("response");
    raw("{");
    text("status", rs.Status);
    integer("status_code", rs.StatusCode);
    text("body", rs.Body);
    integer("body_size", rs.BodySize);
    bodyTail(rs.Headers, rs.OriginalEncoding, rs.BodyWasConvertedToDataURI);
    raw(",");
    key("create_time");
    quoted(v.CreateTime.UTC().FormatRFC3339Nano());
    raw("}");
    return ok_;
  }

 private:
  // Input bytes escaped at a time: at most six output bytes each.
  static constexpr std::size_t kPiece = 8 * 1024;

  // Once the spill has returned false, ok_ stays false: the spill is not called again and quoted()
  // takes no more input, though short fixed text is still appended. Without a spill the threshold
  // is never looked at.
  void spillIfFull() {
    if (ok_ && spill_ && out_.size() >= spillAt_) ok_ = (*spill_)(out_);
  }
  void raw(std::string_view s) {
    out_ += s;
    spillIfFull();
  }
  void key(std::string_view k) {
    out_ += '"';
    out_ += k;  // keys are plain ASCII names
    out_ += "\":";
  }
  void quoted(std::string_view s) {
    out_ += '"';
    while (!s.empty() && ok_) {
      // A cut at exactly kPiece could split a multibyte character, and each half would then be
      // escaped as bad UTF-8. The loop also relies on the cut being above zero for text that isn't
      // empty.
      const std::size_t n = json::EscapeCut(s, kPiece);
      json::AppendEscaped(out_, s.substr(0, n));
      s.remove_prefix(n);
      // Checking after each piece limits the overshoot: 8192 input bytes become at most 49152
      // output bytes, so a long value takes the buffer about 48 KiB past the threshold at worst.
      spillIfFull();
    }
    out_ += '"';
  }
  // Ends with a comma, as integer() does, so another member has to follow; an object's last member
  // must be written some other way.
  void text(std::string_view k, std::string_view value) {
    key(k);
    quoted(value);
    raw(",");
  }
  void integer(std::string_view k, int64_t value) {
    key(k);
    out_ += std::to_string(value);
    raw(",");
  }
  void headers(const EntryHeaders& h) {
    key("headers");
    // Absent headers are written as null and present but empty ones as {}, as headersJSON does.
    if (!h) {
      raw("null");
      return;
    }
    raw("{");
    bool first = true;
    for (const auto& [name, values] : *h) {
      if (!first) out_ += ',';
      first = false;
      quoted(name);
      out_ += ":[";
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out_ += ',';
        quoted(values[i]);
      }
      raw("]");
    }
    raw("}");
  }
  // The tail both halves share: headers, then the two members left out when empty.
  void bodyTail(const EntryHeaders& h, const std::string& enc, bool dataURI) {
    headers(h);
    if (!enc.empty()) {
      out_ += ',';
      key("original_encoding");
      quoted(enc);
    }
    if (dataURI) out_ += ",\"body_was_converted_to_data_uri\":true";
    raw("}");
  }

  std::string& out_;
  std::size_t spillAt_;
  const JSONSpill* spill_;
  bool ok_ = true;
};

}  // namespace

void AppendJSON(std::string& out, const Entry& v) { EntryWriter(out, 0, nullptr).entry(v); }

// Text already in `out` counts towards `spillAt` and leaves with the first spill. A spill that
// doesn't empty the buffer is called again at the next check, with the same text still in front.
bool WriteJSON(std::string& out, const Entry& v, std::size_t spillAt, const JSONSpill& spill) {
  return EntryWriter(out, spillAt, &spill).entry(v);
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

// A member that is missing or null leaves the field as it was, and unknown members are ignored.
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
    // Filled aside and moved in at the end, so a wrongly typed value leaves v.Headers untouched,
    // although the members read before it are already set.
    HeaderMap h;
    for (auto& [name, values] : it->items()) {
      // The name is entered before its value is examined, so "B":null gives B with an empty list.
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
  // Returned before parsing, since empty text is not valid JSON.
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

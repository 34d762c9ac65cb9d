// One captured HTTP exchange and the request to replay one. Entries are built once by capture and
// then shared read-only by the store, the feed's watchers, the terminal UI and replay.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/text/json.hpp"
#include "lib/text/timefmt.hpp"
#include "pkg/httputil/body.hpp"

namespace kivo::httputil {

// Header name -> values, names in ascending byte order (the JSON form's order).
using HeaderMap = std::map<std::string, std::vector<std::string>>;

// An entry's headers: absent, or present as the fields captured in arrival order, whose sorted
// map (HeaderMap) is built on first use. The store keeps thousands of entries that nobody looks
// at, and a copy of the fields costs a fraction of the map. Reads like std::optional<HeaderMap>;
// the map is built once even when several threads read the entry at the same time.
class EntryHeaders {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;

  EntryHeaders() = default;
  EntryHeaders(std::nullopt_t) {}
  EntryHeaders(HeaderMap m) : present_(true), map_(new HeaderMap(std::move(m))) {}
  EntryHeaders(std::optional<HeaderMap> m) : present_(m.has_value()), map_(m ? new HeaderMap(std::move(*m)) : nullptr) {}
  // Present, from fields in arrival order (names as stored: a name's values keep their order).
  static EntryHeaders FromFields(Fields fields);
  EntryHeaders(const EntryHeaders& o);
  EntryHeaders(EntryHeaders&& o) noexcept;
  EntryHeaders& operator=(const EntryHeaders& o);
  EntryHeaders& operator=(EntryHeaders&& o) noexcept;
  ~EntryHeaders() { delete map_.load(std::memory_order_relaxed); }

  bool has_value() const { return present_; }
  explicit operator bool() const { return present_; }
  // The map; only when present.
  const HeaderMap& operator*() const { return map(); }
  const HeaderMap* operator->() const { return &map(); }
  const HeaderMap& value() const;
  // A copy in the plain form (for records that own one, such as a replay request).
  operator std::optional<HeaderMap>() const;

 private:
  const HeaderMap& map() const;
  bool present_ = false;
  Fields fields_;
  mutable std::atomic<HeaderMap*> map_{nullptr};
};

struct EntryRequest {
  std::string Host;
  std::string Proto;
  std::string Method;
  std::string Path;        // decoded
  std::string RequestURI;  // encoded path and query, as on a request line
  std::string RawQuery;
  std::string UserAgent;
  std::string RemoteAddr;
  BodyString Body;  // rendered for display
  int64_t BodySize = 0;
  EntryHeaders Headers;
  std::string OriginalEncoding;  // set when Body holds decompressed text
  bool BodyWasConvertedToDataURI = false;
};

struct EntryResponse {
  std::string Status;  // reason phrase
  int StatusCode = 0;
  BodyString Body;
  int64_t BodySize = 0;
  EntryHeaders Headers;  // absent for upgrades and event streams
  std::string OriginalEncoding;
  bool BodyWasConvertedToDataURI = false;
};

struct Entry {
  std::string ID;
  std::string Host;
  std::chrono::nanoseconds Duration{0};
  EntryRequest Request;
  EntryResponse Response;
  text::Time CreateTime;  // UTC
};

using EntryRef = std::shared_ptr<const Entry>;

void to_json(json::Json& j, const EntryRequest& v);
void to_json(json::Json& j, const EntryResponse& v);
void to_json(json::Json& j, const Entry& v);
// Appends the same text as json::Marshal(json::Json(v)) without building the document: the feed
// writes one per captured exchange.
void AppendJSON(std::string& out, const Entry& v);
// Takes what the buffer holds (and empties it); false stops the writing.
using JSONSpill = std::function<bool(std::string& buffer)>;
// The same text in steps: whenever `out` holds `spillAt` bytes or more, `spill` takes them, so
// that `out` stays near that size however large the entry's bodies are. False when `spill` said
// stop (the text is then incomplete). What is left in `out` at the end is not spilled.
bool WriteJSON(std::string& out, const Entry& v, std::size_t spillAt, const JSONSpill& spill);

// A request to replay: built by the terminal UI from an entry or decoded by the inspector.
struct ReplayOptions {
  std::string Method;  // empty: GET
  std::string Path;    // path and query, joined to the base address
  std::string Body;    // in one of the rendered forms
  std::optional<HeaderMap> Headers;
  std::string OriginalEncoding;  // coding to apply to the body again
  bool BodyWasConvertedToDataURI = false;
};

void to_json(json::Json& j, const ReplayOptions& v);
// Throws the JSON library's type errors on wrongly typed members (callers catch at the edge).
void from_json(const json::Json& j, ReplayOptions& v);

// Decodes a replay request body; an empty body gives the empty record.
Result<ReplayOptions> DecodeReplayOptions(std::string_view body);

}  // namespace kivo::httputil

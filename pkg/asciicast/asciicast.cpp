/*
 * Writes and reads terminal recordings as lines of JSON. On the writing side, Writer::New sends
 * the header to the sink before a writer exists, and each later output, input or resize call
 * becomes one timed line that goes to the same sink under a mutex. On the reading side, ReadHeader
 * pulls chunks from a source until it has the first line, while ReadEvent decodes one line that
 * the caller has already split off. Decoding is strict about types but lets null stand for a
 * default value.
 */
#include "pkg/asciicast/asciicast.hpp"

#include <fmt/format.h>

#include "lib/text/json.hpp"

namespace kivo::asciicast {

// Works in two passes: the shared JSON writer quotes the text, then the loop below rewrites two of
// its escapes and copies everything else unchanged.
std::string Quote(std::string_view s) {
  std::string q;
  json::AppendQuoted(q, s);
  // The shared writer spells backspace and form feed as \u escapes; recordings use the short forms.
  std::string out;
  out.reserve(q.size());
  for (size_t i = 0; i < q.size(); ++i) {
    if (q[i] != '\\' || i + 1 >= q.size()) {
      out += q[i];
      continue;
    }
    if (q.compare(i, 6, "\\u0008") == 0) {
      out += "\\b";
      // Together with the loop's own increment this skips the six characters of the escape.
      i += 5;
    } else if (q.compare(i, 6, "\\u000c") == 0) {
      out += "\\f";
      i += 5;
    } else {
      out += q[i];
      out += q[i + 1];
      ++i;
    }
  }
  return out;
}

// The object is put together by hand, which fixes the order of the fields. Version, width, height
// and timestamp are written even when zero; the remaining fields are left out when empty or zero.
// The version is written as given, since New is what forces it to 2.
Result<std::string> MarshalHeader(const Header& h) {
  std::string out = fmt::format(R"({{"version":{},"width":{},"height":{},"timestamp":{})", h.Version, h.Width,
                                h.Height, h.Timestamp);
  if (!h.Env.empty()) {
    out += R"(,"env":{)";
    bool first = true;
    for (auto& [k, v] : h.Env) {
      if (!first) out += ',';
      first = false;
      out += Quote(k);
      out += ':';
      out += Quote(v);
    }
    out += '}';
  }
  if (!h.KivoSessionID.empty()) out += R"(,"kivo_session_id":)" + Quote(h.KivoSessionID);
  if (!h.KivoUser.empty()) out += R"(,"kivo_user":)" + Quote(h.KivoUser);
  if (h.KivoUserID != 0) out += fmt::format(R"(,"kivo_user_id":{})", h.KivoUserID);
  if (h.KivoTeamID != 0) out += fmt::format(R"(,"kivo_team_id":{})", h.KivoTeamID);
  out += '}';
  return out;
}

// The header's timestamp is the caller's to set; only the version is changed here. If the sink
// refuses the header, no writer is returned, so an existing writer from this method has its header
// line already accepted.
Result<std::shared_ptr<Writer>> Writer::New(Sink sink, Header header) {
  header.Version = 2;
  auto line = MarshalHeader(header);
  if (!line) return Fail(line.error().wrap("asciicast: marshal header"));
  // The clock starts before the header is written, so time spent in that write counts towards the
  // first event.
  auto start = std::chrono::steady_clock::now();
  *line += '\n';
  if (auto st = sink(*line); !st) return Fail(st.error().wrap("asciicast: write header"));
  return std::make_shared<Writer>(std::move(sink), start);
}

// A failed write leaves no mark on the writer: the error goes to the caller and the next call
// tries the sink again.
Status Writer::writeEvent(std::string_view type, std::string_view data) {
  // Measured before the lock: concurrent writers may store a time a little earlier than the line before.
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_);
  // Whole seconds and the remainder are converted apart and then added: 1500000000 ns gives 1 +
  // 0.5, printed as 1.500000.
  double t = static_cast<double>(elapsed.count() / 1000000000) +
             static_cast<double>(elapsed.count() % 1000000000) / 1e9;
  std::string line = fmt::format("[{:.6f},{},{}]\n", t, Quote(type), Quote(data));
  // Quoting and formatting are done by now, so the lock covers just the sink call. One call
  // carries the whole line including its line feed, which is what keeps lines from mixing.
  std::lock_guard lk(mu_);
  if (auto st = sink_(line); !st) return Fail(st.error().wrap("asciicast: write event"));
  return Ok();
}

Status Writer::WriteOutput(std::string_view data) { return writeEvent("o", data); }
Status Writer::WriteInput(std::string_view data) { return writeEvent("i", data); }
Status Writer::WriteResize(int cols, int rows) { return writeEvent("r", fmt::format("{}x{}", cols, rows)); }

// The returned sink holds a plain pointer to this writer, so the writer must outlive it.
Sink Writer::OutputWriter() {
  return [this](std::string_view d) { return WriteOutput(d); };
}
Sink Writer::InputWriter() {
  return [this](std::string_view d) { return WriteInput(d); };
}

namespace {

// Copies one member into `out` if it has the right JSON type. A missing or null member succeeds
// and leaves `out` untouched, so the caller's initial value serves as the default.
template <class T>
Status Field(const json::Json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  // Exceptions thrown by the JSON library during conversion are turned into an ordinary failure.
  try {
    if constexpr (std::is_same_v<T, std::string>) {
      if (!it->is_string()) return Failf("cannot decode {} as the text field {}", it->type_name(), key);
      out = it->template get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!it->is_boolean()) return Failf("cannot decode {} as the boolean field {}", it->type_name(), key);
      out = it->template get<bool>();
    } else {
      if (!it->is_number_integer()) return Failf("cannot decode {} as the integer field {}", it->type_name(), key);
      out = it->template get<T>();
    }
  } catch (const std::exception& e) {
    return Fail(std::string(e.what()));
  }
  return Ok();
}

}  // namespace

// Bytes that arrive after the first line feed in the last chunk are dropped, not handed back.
// After this call the source may therefore stand somewhere inside the events.
Result<Header> ReadHeader(const Source& source) {
  std::string line;
  char buf[4096];
  while (line.find('\n') == std::string::npos) {
    auto n = source(std::span<char>(buf, sizeof buf));
    if (!n) return Fail(n.error().wrap("asciicast: read header line"));
    // The end of the source also ends the header, so a file without a line feed is accepted.
    if (*n == 0) break;
    line.append(buf, *n);
  }
  if (line.empty()) return Fail("asciicast: empty header");
  if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
  auto doc = json::Unmarshal(line);
  if (!doc) return Fail(doc.error().wrap("asciicast: parse header"));
  if (!doc->is_object()) return Fail(Error("cannot decode " + std::string(doc->type_name()) + " as a header")
                                         .wrap("asciicast: parse header"));
  Header h;
  h.Version = 0;
  // Read at full width and compared before it is stored. A header without a version keeps 0 here
  // and is refused below.
  int64_t version = 0;
  Status st = Field(*doc, "version", version);
  // Each step runs only while the earlier ones succeeded, so the first bad field is the one
  // reported.
  if (st) st = Field(*doc, "width", h.Width);
  if (st) st = Field(*doc, "height", h.Height);
  if (st) st = Field(*doc, "timestamp", h.Timestamp);
  if (st) st = Field(*doc, "kivo_session_id", h.KivoSessionID);
  if (st) st = Field(*doc, "kivo_user", h.KivoUser);
  if (st) st = Field(*doc, "kivo_user_id", h.KivoUserID);
  if (st) st = Field(*doc, "kivo_team_id", h.KivoTeamID);
  if (st) {
    if (auto it = doc->find("env"); it != doc->end() && !it->is_null()) {
      if (!it->is_object()) {
        st = Failf("cannot decode {} as the object field env", it->type_name());
      } else {
        for (auto e = it->begin(); e != it->end() && st; ++e) {
          // Recorders write null for a variable they did not find (SHELL unset): an empty text.
          if (e.value().is_null()) h.Env[e.key()] = "";
          else if (!e.value().is_string()) st = Failf("cannot decode {} as the text of env {}", e.value().type_name(), e.key());
          else h.Env[e.key()] = e.value().get<std::string>();
        }
      }
    }
  }
  if (!st) return Fail(st.error().wrap("asciicast: parse header"));
  if (version != 2) return Failf("asciicast: unsupported version {}, expected 2", version);
  h.Version = 2;
  return h;
}

// The type is not limited to the three known letters; "x" passes through. Null in any position
// keeps that member's default, so [null,null,null] is an event at time 0 with empty texts.
Result<Event> ReadEvent(std::string_view line) {
  auto doc = json::Unmarshal(line);
  if (!doc) return Fail(doc.error().wrap("asciicast: parse event"));
  if (!doc->is_array()) {
    return Fail(Error("cannot decode " + std::string(doc->type_name()) + " as an array").wrap("asciicast: parse event"));
  }
  if (doc->size() != 3) return Failf("asciicast: event must have exactly 3 elements, got {}", doc->size());
  Event e;
  const auto& t = (*doc)[0];
  if (t.is_number()) e.Time = t.get<double>();
  else if (!t.is_null()) return Failf("asciicast: parse event time: cannot decode {} as a number", t.type_name());
  const auto& ty = (*doc)[1];
  if (ty.is_string()) e.Type = ty.get<std::string>();
  else if (!ty.is_null()) return Failf("asciicast: parse event type: cannot decode {} as a string", ty.type_name());
  const auto& d = (*doc)[2];
  if (d.is_string()) e.Data = d.get<std::string>();
  else if (!d.is_null()) return Failf("asciicast: parse event data: cannot decode {} as a string", d.type_name());
  return e;
}

// Errors are returned without the "asciicast:" prefix used elsewhere, and the two time stamps stay
// plain text.
Result<SessionMeta> ParseSessionMeta(std::string_view text) {
  auto doc = json::Unmarshal(text);
  if (!doc) return Fail(doc.error());
  if (!doc->is_object()) return Failf("cannot decode {} as session metadata", doc->type_name());
  SessionMeta m;
  Status st = Field(*doc, "id", m.ID);
  if (st) st = Field(*doc, "started_at", m.StartedAt);
  if (st) st = Field(*doc, "finished_at", m.FinishedAt);
  if (st) st = Field(*doc, "user", m.User);
  if (st) st = Field(*doc, "active", m.Active);
  if (st) st = Field(*doc, "duration", m.Duration);
  if (!st) return Fail(st.error());
  return m;
}

}  // namespace kivo::asciicast

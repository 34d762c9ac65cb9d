// Database sessions built from the node's audit messages: the records the session history keeps,
// the session inspector serves and the terminal UI shows.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/text/json.hpp"
#include "lib/text/timefmt.hpp"
#include "pkg/core/records.hpp"

namespace kivo::tcputil {

// One client session of the database. Times are local wall-clock times of recording.
struct SessionDetails {
  std::string ID;
  std::string ProtocolHandler;  // "postgres" or "redis"
  std::string DatabaseUser;
  std::string DatabaseName;
  bool Active = false;
  text::Time StartedAt;
  text::Time EndedAt;  // zero while active
};

// One recorded event; never changed once made, so it is shared by reference.
struct SessionEvent {
  std::string ID;    // a new KSUID
  std::string Type;  // the audit message kind, e.g. "on-query"
  std::shared_ptr<const core::AuditEvent> AuditEvent;  // absent on start and end events
  text::Time RecordedAt;
  std::optional<SessionDetails> Session;  // only on start and end events
};

using SessionEventRef = std::shared_ptr<const SessionEvent>;

// What the history keeps per session id. `Events` is absent until the first event is recorded;
// an emptied list stays present (JSON [] rather than null).
struct Session {
  SessionDetails Details;
  std::optional<std::vector<SessionEventRef>> Events;
};

// The time form of these records: RFC 3339 with the zone offset and a trimmed fraction.
std::string FormatSessionTime(const text::Time& t);

void to_json(json::Json& j, const SessionDetails& v);
void to_json(json::Json& j, const SessionEvent& v);
void to_json(json::Json& j, const Session& v);

}  // namespace kivo::tcputil

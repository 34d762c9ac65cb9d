/*
 * Turns session records into JSON objects, with times as text from FormatSessionTime. The Session
 * form nests the other two.
 */
#include "pkg/tcputil/records.hpp"

namespace kivo::tcputil {

std::string FormatSessionTime(const text::Time& t) { return t.FormatRFC3339Nano(); }

void to_json(json::Json& j, const SessionDetails& v) {
  j = json::Json::object();
  j["id"] = v.ID;
  j["protocol_handler"] = v.ProtocolHandler;
  j["database_user"] = v.DatabaseUser;
  j["database_name"] = v.DatabaseName;
  j["active"] = v.Active;
  j["started_at"] = FormatSessionTime(v.StartedAt);
  j["ended_at"] = FormatSessionTime(v.EndedAt);
}

void to_json(json::Json& j, const SessionEvent& v) {
  j = json::Json::object();
  j["id"] = v.ID;
  j["type"] = v.Type;
  if (v.AuditEvent) {
    // The audit message's keys stand inline, at this place of the object.
    json::Json a = *v.AuditEvent;
    // Audit keys are assigned after "id" and "type", so an equal name would overwrite those.
    for (auto& [k, val] : a.items()) j[k] = val;
  }
  j["recorded_at"] = FormatSessionTime(v.RecordedAt);
  // The key is left out when there is no session, unlike "events" below, which is written as null.
  if (v.Session) j["session"] = *v.Session;
}

void to_json(json::Json& j, const Session& v) {
  j = json::Json::object();
  j["session"] = v.Details;
  if (!v.Events) {
    j["events"] = nullptr;
  } else {
    json::Json arr = json::Json::array();
    // The list holds shared pointers, so each is dereferenced to reach the event's own to_json.
    for (const auto& e : *v.Events) arr.push_back(*e);
    j["events"] = std::move(arr);
  }
}

}  // namespace kivo::tcputil

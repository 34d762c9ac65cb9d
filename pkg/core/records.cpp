/*
 * Converts the tunnel's records to and from JSON. Encoders start from an empty object and write
 * every field, so a reader finds each key even when its value is empty. Decoders go through the
 * shared get helper, which skips missing and null keys, and add stricter checks where a plain
 * conversion would accept a wrong number or shape. Wrong types are reported by exception, which
 * Unmarshal turns into an error result.
 */
#include "pkg/core/records.hpp"

namespace kivo::core {

namespace {
// Leaves the target untouched when the key is missing or null, so the zero value comes from the
// freshly built record; decoding into a used record would keep its old values. A value of the
// wrong type throws from get_to.
template <class T>
void get(const json::Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  it->get_to(out);
}
}  // namespace

// The assignments follow the field order because the output keeps the order of insertion; moving a
// line changes the JSON text.
void to_json(json::Json& j, const TunnelSettings& v) {
  j = json::Json::object();
  j["kivo_address"] = v.KivoAddress;
  j["tunnel_location"] = v.TunnelLocation;
  j["tunnel_protocol"] = v.TunnelProtocol;
  j["tunnel_protocol_handler"] = v.TunnelProtocolHandler;
  // A null configuration is written as {}, so readers get an object in either case.
  j["configuration"] = v.Configuration.is_null() ? json::Json::object() : v.Configuration;
  j["file_configuration"] = v.FileConfiguration;
  j["local_address"] = v.LocalAddress;
  j["client_version"] = v.ClientVersion;
  j["inspector_version"] = v.InspectorVersion;
}

void from_json(const json::Json& j, TunnelSettings& v) {
  get(j, "kivo_address", v.KivoAddress);
  get(j, "tunnel_location", v.TunnelLocation);
  get(j, "tunnel_protocol", v.TunnelProtocol);
  get(j, "tunnel_protocol_handler", v.TunnelProtocolHandler);
  if (auto it = j.find("configuration"); it != j.end() && !it->is_null()) {
    // A generic JSON field would accept any kind of value, so an array or a text has to be refused
    // by hand.
    if (!it->is_object()) throw json::Json::type_error::create(302, "configuration must be an object", &*it);
    v.Configuration = *it;
  }
  get(j, "file_configuration", v.FileConfiguration);
  get(j, "local_address", v.LocalAddress);
  get(j, "client_version", v.ClientVersion);
  get(j, "inspector_version", v.InspectorVersion);
}

void to_json(json::Json& j, const TunnelStatus& v) {
  j = json::Json::object();
  j["connected"] = v.Connected;
  j["address"] = v.Address;
}

void from_json(const json::Json& j, TunnelStatus& v) {
  get(j, "connected", v.Connected);
  get(j, "address", v.Address);
}

void to_json(json::Json& j, const AuditEvent& v) {
  j = json::Json::object();
  j["session_id"] = v.SessionID;
  j["database_name"] = v.DatabaseName;
  j["database_user"] = v.DatabaseUser;
  j["query"] = v.Query;
  j["error"] = v.Error;
  j["affected_records"] = v.AffectedRecords;
  j["statement_name"] = v.StatementName;
  j["event_type"] = v.EventType;
  j["event_code"] = v.EventCode;
  j["portal_name"] = v.PortalName;
  j["parameters"] = v.Parameters;
  j["function_oid"] = v.FunctionOID;
  j["function_args"] = v.FunctionArgs;
}

void from_json(const json::Json& j, AuditEvent& v) {
  get(j, "session_id", v.SessionID);
  get(j, "database_name", v.DatabaseName);
  get(j, "database_user", v.DatabaseUser);
  get(j, "query", v.Query);
  get(j, "error", v.Error);
  if (auto it = j.find("affected_records"); it != j.end() && !it->is_null()) {
    // The library's number conversion would turn -1 into a huge count, and a fraction would lose
    // its decimals. Only a non-negative integer gets through.
    if (!it->is_number_unsigned()) throw json::Json::type_error::create(302, "affected_records must be an unsigned integer", &*it);
    v.AffectedRecords = it->get<std::uint64_t>();
  }
  get(j, "statement_name", v.StatementName);
  get(j, "event_type", v.EventType);
  get(j, "event_code", v.EventCode);
  get(j, "portal_name", v.PortalName);
  get(j, "parameters", v.Parameters);
  if (auto it = j.find("function_oid"); it != j.end() && !it->is_null()) {
    // The kind is checked before the value is read. Without the range check, 4294967296 would be
    // cut to 32 bits and become 0.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX) {
      throw json::Json::type_error::create(302, "function_oid must be an unsigned 32-bit integer", &*it);
    }
    v.FunctionOID = it->get<std::uint32_t>();
  }
  get(j, "function_args", v.FunctionArgs);
}

void to_json(json::Json& j, const ServerInfoRequest& v) {
  j = json::Json::object();
  j["protocol"] = v.Protocol;
  j["protocol_handler"] = v.ProtocolHandler;
}
void from_json(const json::Json& j, ServerInfoRequest& v) {
  get(j, "protocol", v.Protocol);
  get(j, "protocol_handler", v.ProtocolHandler);
}

void to_json(json::Json& j, const ServerInfoResponse& v) {
  j = json::Json::object();
  j["host_url"] = v.HostURL;
}
void from_json(const json::Json& j, ServerInfoResponse& v) { get(j, "host_url", v.HostURL); }

void to_json(json::Json& j, const TunnelTerminatePayload& v) {
  j = json::Json::object();
  j["reason"] = v.Reason;
}
void from_json(const json::Json& j, TunnelTerminatePayload& v) { get(j, "reason", v.Reason); }

void to_json(json::Json& j, const SessionExpiringPayload& v) {
  j = json::Json::object();
  j["expires_in"] = v.ExpiresIn;
}
void from_json(const json::Json& j, SessionExpiringPayload& v) {
  if (auto it = j.find("expires_in"); it != j.end() && !it->is_null()) {
    // Negative values are allowed, unlike in the checks above; fractions and quoted numbers are
    // refused.
    if (!it->is_number_integer()) throw json::Json::type_error::create(302, "expires_in must be an integer", &*it);
    v.ExpiresIn = it->get<std::int64_t>();
  }
}

}  // namespace kivo::core

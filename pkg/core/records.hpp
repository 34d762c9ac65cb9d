// Records a running tunnel exchanges with its node and shows through the local inspector.
#pragma once

#include <cstdint>
#include <string_view>
#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/text/json.hpp"

namespace kivo::core {

// What a running tunnel reports about itself (the inspector's settings answer).
struct TunnelSettings {
  std::string KivoAddress;
  std::string TunnelLocation;
  std::string TunnelProtocol;         // "http" or "tcp"
  std::string TunnelProtocolHandler;  // empty for a plain tunnel
  json::Json Configuration = json::Json::object();
  std::string FileConfiguration;  // policy rules as YAML text
  std::string LocalAddress;
  std::string ClientVersion;
  std::string InspectorVersion;
};

struct TunnelStatus {
  bool Connected = false;
  std::string Address;
};

// One event of a database session observed by the node.
struct AuditEvent {
  std::string SessionID;
  std::string DatabaseName;
  std::string DatabaseUser;
  std::string Query;
  std::string Error;
  std::uint64_t AffectedRecords = 0;
  std::string StatementName;
  std::string EventType;
  std::string EventCode;
  std::string PortalName;
  std::vector<std::string> Parameters;
  std::uint32_t FunctionOID = 0;
  std::vector<std::string> FunctionArgs;
};

struct ServerInfoRequest {
  std::string Protocol;
  std::string ProtocolHandler;
};

struct ServerInfoResponse {
  std::string HostURL;
};

struct TunnelTerminatePayload {
  std::string Reason;
};

struct SessionExpiringPayload {
  std::int64_t ExpiresIn = 0;  // seconds until the session ends
};

// JSON forms, keys in field order. Decoding leaves missing or null keys at their zero value and
// throws json::Json::exception on a value of the wrong kind (callers catch at their edge, or use
// Unmarshal below).
void to_json(json::Json& j, const TunnelSettings& v);
void from_json(const json::Json& j, TunnelSettings& v);
void to_json(json::Json& j, const TunnelStatus& v);
void from_json(const json::Json& j, TunnelStatus& v);
void to_json(json::Json& j, const AuditEvent& v);
void from_json(const json::Json& j, AuditEvent& v);
void to_json(json::Json& j, const ServerInfoRequest& v);
void from_json(const json::Json& j, ServerInfoRequest& v);
void to_json(json::Json& j, const ServerInfoResponse& v);
void from_json(const json::Json& j, ServerInfoResponse& v);
void to_json(json::Json& j, const TunnelTerminatePayload& v);
void from_json(const json::Json& j, TunnelTerminatePayload& v);
void to_json(json::Json& j, const SessionExpiringPayload& v);
void from_json(const json::Json& j, SessionExpiringPayload& v);

// Parses a JSON text into one of the records above; malformed text or a wrongly typed value is
// an error.
template <class T>
Result<T> Unmarshal(std::string_view text) {
  try {
    auto j = json::Json::parse(text);
    if (!j.is_object()) return Fail("json: cannot unmarshal a non-object into a record");
    return j.template get<T>();
  } catch (const json::Json::exception& ex) {
    return Fail(std::string("json: ") + ex.what());
  }
}

}  // namespace kivo::core

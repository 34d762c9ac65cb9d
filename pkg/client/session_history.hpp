// What the tunnel client hands database audit events to: the session history of the pipeline
// implements it (declared here so the tunnel client does not depend on the pipeline).
#pragma once

#include <string_view>

#include "pkg/core/records.hpp"

namespace kivo::http {
struct Request;
class ResponseWriter;
}  // namespace kivo::http

namespace kivo::client {

class ISessionHistory {
 public:
  virtual ~ISessionHistory() = default;
  // Called on the tunnel's audit task, in arrival order; the history keeps the record.
  virtual void ProcessAuditMessage(std::string_view kind, const core::AuditEvent& event) = 0;
  // Serves the history's event feed.
  virtual void Watch(http::ResponseWriter& w, const http::Request& r) = 0;
};

}  // namespace kivo::client

// The database-session history of the postgres and redis tunnels: sessions and their recent
// events built from the node's audit messages, a change callback and a live event feed.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/client/session_history.hpp"
#include "pkg/httputil/sse.hpp"
#include "pkg/tcputil/records.hpp"

namespace kivo::tcputil {

class SessionHistory final : public client::ISessionHistory {
 public:
  explicit SessionHistory(std::string protocolHandler);
  SessionHistory(std::string protocolHandler, httputil::ServerSideEvents::Timing t);

  void ProcessAuditMessage(std::string_view kind, const core::AuditEvent& event) override;
  void Watch(http::ResponseWriter& w, const http::Request& r) override { sse_.Handle(w, r); }

  // Sets or replaces the callback; it gets the changed session's id, empty after Reset. It runs
  // outside the history's lock on the task that made the change.
  void OnChange(std::function<void(const std::string&)> cb);
  void Reset();
  void DeleteSession(const std::string& id);
  void ResetSession(const std::string& id);

  std::optional<Session> GetSession(const std::string& id) const;
  std::vector<SessionDetails> ListSessions() const;
  // Newest start first, equal starts by id.
  std::vector<SessionDetails> SessionsSnapshot() const;
  // The session's events in order; nothing when the session is unknown or has recorded none.
  std::optional<std::vector<SessionEventRef>> EventsSnapshot(const std::string& id) const;

  httputil::ServerSideEvents& Feed() { return sse_; }
  // The clock of recording (tests pin it).
  void SetClock(std::function<text::Time()> now) { now_ = std::move(now); }

  static constexpr std::size_t maxSessionEvents = 1000;
  static constexpr std::size_t maxClosedSessions = 100;

 private:
  void trackClosed(const std::string& id);

  std::string protocolHandler_;
  httputil::ServerSideEvents sse_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Session> sessions_;
  std::vector<std::string> closed_;  // ended sessions, oldest end first
  std::function<void(const std::string&)> onChange_;
  std::function<text::Time()> now_ = [] { return text::Time::Now(); };
};

std::shared_ptr<SessionHistory> NewSessionHistory(std::string protocolHandler);

}  // namespace kivo::tcputil

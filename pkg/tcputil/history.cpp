/*
 * Builds an in-memory record of sessions from audit messages and hands out copies of it. A start
 * message creates the session; later kinds need it to exist and are dropped otherwise. Methods
 * that change sessions do so under the exclusive lock, copy the callback there and call it after
 * release, while readers take the shared lock. Memory is bounded by an event limit per session and
 * by trackClosed, which evicts the sessions that ended longest ago.
 */
#include "pkg/tcputil/history.hpp"

#include <algorithm>
#include <mutex>

#include "pkg/idext/idext.hpp"

namespace kivo::tcputil {

SessionHistory::SessionHistory(std::string protocolHandler) : protocolHandler_(std::move(protocolHandler)) {}
SessionHistory::SessionHistory(std::string protocolHandler, httputil::ServerSideEvents::Timing t)
    : protocolHandler_(std::move(protocolHandler)), sse_(t) {}

std::shared_ptr<SessionHistory> NewSessionHistory(std::string protocolHandler) {
  return std::make_shared<SessionHistory>(std::move(protocolHandler));
}

void SessionHistory::ProcessAuditMessage(std::string_view kind, const core::AuditEvent& event) {
  std::shared_ptr<SessionEvent> made;
  // Declared outside the locked block so that the callback and the feed run without the lock; a
  // callback may then call GetSession or the like without deadlocking.
  std::function<void(const std::string&)> cb;
  {
    std::unique_lock lk(mu_);
    cb = onChange_;
    auto now = now_();
    if (kind == "on-session-start") {
      SessionDetails d{.ID = event.SessionID, .ProtocolHandler = protocolHandler_, .DatabaseUser = event.DatabaseUser,
                       .DatabaseName = event.DatabaseName, .Active = true, .StartedAt = now};
      // A repeated start replaces the whole record, so earlier events are gone. An old entry in
      // closed_ stays and is dealt with in trackClosed.
      sessions_[event.SessionID] = Session{.Details = d};
      made = std::make_shared<SessionEvent>(
          SessionEvent{.ID = idext::KSUID(), .Type = std::string(kind), .RecordedAt = now, .Session = d});
    } else if (kind == "on-query" || kind == "on-result" || kind == "emit-event") {
      auto it = sessions_.find(event.SessionID);
      if (it == sessions_.end()) return;
      made = std::make_shared<SessionEvent>(SessionEvent{.ID = idext::KSUID(), .Type = std::string(kind),
                                                         .AuditEvent = std::make_shared<const core::AuditEvent>(event),
                                                         .RecordedAt = now});
      auto& events = it->second.Events;
      // The first event turns the absent list into a present one.
      if (!events) events.emplace();
      if (events->size() >= maxSessionEvents) {
        // Makes room for one more: with 1000 events held, 1000 - 1000 + 1 = 1 is erased, and the
        // push below brings the count back to 1000.
        events->erase(events->begin(), events->begin() + static_cast<std::ptrdiff_t>(events->size() - maxSessionEvents + 1));
      }
      events->push_back(made);
    } else if (kind == "on-session-end") {
      auto it = sessions_.find(event.SessionID);
      if (it == sessions_.end()) return;
      it->second.Details.Active = false;
      it->second.Details.EndedAt = now;
      SessionDetails copy = it->second.Details;
      trackClosed(event.SessionID);
      made = std::make_shared<SessionEvent>(
          SessionEvent{.ID = idext::KSUID(), .Type = std::string(kind), .RecordedAt = now, .Session = std::move(copy)});
    } else {
      return;
    }
  }
  sse_.Send(SessionEventRef(made));
  if (cb) cb(event.SessionID);
}

// The caller must hold the exclusive lock. Removing the id first keeps it at most once in the list
// and moves a session that ends again to the back.
void SessionHistory::trackClosed(const std::string& id) {
  std::erase(closed_, id);
  closed_.push_back(id);
  while (closed_.size() > maxClosedSessions) {
    const std::string& first = closed_.front();
    // A session restarted since its end is active and survives; just its stale list entry is used
    // up. The lookup must come before the erase below, since `first` refers into closed_.
    if (auto it = sessions_.find(first); it != sessions_.end() && !it->second.Details.Active) sessions_.erase(it);
    closed_.erase(closed_.begin());
  }
}

void SessionHistory::OnChange(std::function<void(const std::string&)> cb) {
  std::unique_lock lk(mu_);
  onChange_ = std::move(cb);
}

void SessionHistory::Reset() {
  std::function<void(const std::string&)> cb;
  {
    std::unique_lock lk(mu_);
    sessions_.clear();
    closed_.clear();
    cb = onChange_;
  }
  if (cb) cb("");
}

void SessionHistory::DeleteSession(const std::string& id) {
  std::function<void(const std::string&)> cb;
  {
    std::unique_lock lk(mu_);
    sessions_.erase(id);
    std::erase(closed_, id);
    cb = onChange_;
  }
  // Runs for an unknown id too, as it does in ResetSession.
  if (cb) cb(id);
}

void SessionHistory::ResetSession(const std::string& id) {
  std::function<void(const std::string&)> cb;
  {
    std::unique_lock lk(mu_);
    // Leaves a present but empty list, which is written as [] rather than null; an unknown id is
    // not created.
    if (auto it = sessions_.find(id); it != sessions_.end()) it->second.Events.emplace();
    cb = onChange_;
  }
  if (cb) cb(id);
}

std::optional<Session> SessionHistory::GetSession(const std::string& id) const {
  std::shared_lock lk(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  // Copies the event list, but the events themselves are shared with the history.
  return it->second;
}

std::vector<SessionDetails> SessionHistory::ListSessions() const {
  std::shared_lock lk(mu_);
  std::vector<SessionDetails> out;
  out.reserve(sessions_.size());
  for (const auto& [id, s] : sessions_) out.push_back(s.Details);
  return out;
}

std::vector<SessionDetails> SessionHistory::SessionsSnapshot() const {
  // ListSessions takes and releases the lock itself, so the sort works on a private copy and holds
  // up no writer.
  auto out = ListSessions();
  std::sort(out.begin(), out.end(), [](const SessionDetails& a, const SessionDetails& b) {
    if (!a.StartedAt.Equal(b.StartedAt)) return b.StartedAt.Before(a.StartedAt);
    return a.ID < b.ID;
  });
  return out;
}

std::optional<std::vector<SessionEventRef>> SessionHistory::EventsSnapshot(const std::string& id) const {
  std::shared_lock lk(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end() || !it->second.Events) return std::nullopt;
  return *it->second.Events;
}

}  // namespace kivo::tcputil

/*
 * Drives SessionHistory with hand-made audit messages and checks both the stored state and the ids
 * given to the change callback. The fixture subscribes before each test, so `changes` holds one
 * entry per effective change, in order. The tests cover dropped messages, the two size limits,
 * restarts, resets and snapshot order. Most use the real clock; the ordering test pins it to get
 * equal start times.
 */
#include "pkg/tcputil/history.hpp"

#include <gtest/gtest.h>

#include <future>

namespace kivo::tcputil {
namespace {

core::AuditEvent ev(std::string session, std::string query = "") {
  return core::AuditEvent{.SessionID = std::move(session), .DatabaseName = "db", .DatabaseUser = "u", .Query = std::move(query)};
}

class History : public ::testing::Test {
 protected:
  void SetUp() override {
    h.OnChange([this](const std::string& id) { changes.push_back(id); });
  }
  SessionHistory h{"postgres"};
  std::vector<std::string> changes;
};

TEST_F(History, MessagesForUnknownSessionsAndUnknownKindsRecordNothing) {
  // No session exists yet, so even an end message is dropped without a callback.
  for (const char* kind : {"on-query", "on-result", "emit-event", "on-session-end"}) h.ProcessAuditMessage(kind, ev("s1", "q"));
  h.ProcessAuditMessage("on-session-start", ev("s1"));
  // Kinds are matched exactly, so the different case makes this an unknown kind.
  h.ProcessAuditMessage("On-Query", ev("s1", "q"));
  h.ProcessAuditMessage("on-connect", ev("s1", "q"));
  EXPECT_EQ(changes, std::vector<std::string>{"s1"});
  auto s = h.GetSession("s1");
  ASSERT_TRUE(s);
  // The list is absent, not empty, until a first event is recorded.
  EXPECT_FALSE(s->Events);
  EXPECT_EQ(s->Details.ProtocolHandler, "postgres");
  EXPECT_EQ(s->Details.DatabaseUser, "u");
  EXPECT_TRUE(s->Details.Active);
}

TEST_F(History, EventLimitKeepsNewest) {
  h.ProcessAuditMessage("on-session-start", ev("s"));
  // Query texts number the messages and odd ones are queries. With 1001 sent, "1" is pushed out,
  // leaving "2" at the front and "1001", an on-query, at the back.
  for (int i = 1; i <= 1001; ++i) h.ProcessAuditMessage(i % 2 ? "on-query" : "on-result", ev("s", std::to_string(i)));
  auto events = h.EventsSnapshot("s");
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1000u);
  EXPECT_EQ(events->front()->AuditEvent->Query, "2");
  EXPECT_EQ(events->back()->AuditEvent->Query, "1001");
  EXPECT_EQ(events->back()->Type, "on-query");
}

TEST_F(History, ClosedSessionsLimitSparesRestartedActiveOnes) {
  // Fills the ended list to its limit of 100 without going over, so nothing is evicted yet.
  for (int i = 0; i < 100; ++i) {
    std::string id = "s" + std::to_string(i);
    h.ProcessAuditMessage("on-session-start", ev(id));
    h.ProcessAuditMessage("on-session-end", ev(id));
  }
  // s1 starts again and stays active; its old place in the ended list is still there.
  h.ProcessAuditMessage("on-session-start", ev("s1"));
  // The restart overwrote the entry for s1 in place, so the count is unchanged.
  EXPECT_EQ(h.ListSessions().size(), 100u);
  // An ended session keeps gaining events.
  h.ProcessAuditMessage("on-query", ev("s2", "late"));
  EXPECT_EQ(h.EventsSnapshot("s2")->size(), 1u);

  h.ProcessAuditMessage("on-session-start", ev("s100"));
  h.ProcessAuditMessage("on-session-end", ev("s100"));  // 101st end: s0 goes
  EXPECT_FALSE(h.GetSession("s0"));
  h.ProcessAuditMessage("on-session-start", ev("s101"));
  h.ProcessAuditMessage("on-session-end", ev("s101"));  // s1's old place drops off, s1 is active
  ASSERT_TRUE(h.GetSession("s1"));
  EXPECT_TRUE(h.GetSession("s1")->Details.Active);
  h.ProcessAuditMessage("on-session-start", ev("s102"));
  h.ProcessAuditMessage("on-session-end", ev("s102"));  // s2 goes
  EXPECT_FALSE(h.GetSession("s2"));
  EXPECT_TRUE(h.GetSession("s3"));
  // s1 ends again: it moves to the end of the list and survives the next drop.
  h.ProcessAuditMessage("on-session-end", ev("s1"));
  h.ProcessAuditMessage("on-session-start", ev("s103"));
  h.ProcessAuditMessage("on-session-end", ev("s103"));
  // The second end of s1 was itself an addition and pushed out s3, so the end of s103 pushes out
  // s4.
  EXPECT_FALSE(h.GetSession("s4"));
  EXPECT_TRUE(h.GetSession("s1"));
}

TEST_F(History, SecondStartReplacesSessionAndResets) {
  h.ProcessAuditMessage("on-session-start", ev("s"));
  h.ProcessAuditMessage("on-query", ev("s", "q"));
  h.ProcessAuditMessage("on-session-start", ev("s"));
  // The restart discarded the recorded query together with the old session.
  EXPECT_FALSE(h.EventsSnapshot("s"));
  h.ProcessAuditMessage("on-query", ev("s", "q"));
  h.ResetSession("s");
  auto s = h.GetSession("s");
  ASSERT_TRUE(s && s->Events);
  EXPECT_TRUE(s->Events->empty());
  EXPECT_EQ(json::Marshal(json::Json(*s)["events"]), "[]");
  // Drops the ids collected so far, so that the check below sees just the next three calls.
  changes.clear();
  h.DeleteSession("unknown");
  h.ResetSession("unknown2");
  h.Reset();
  // Deleting or resetting an unknown id still reports that id, and Reset reports an empty one.
  EXPECT_EQ(changes, (std::vector<std::string>{"unknown", "unknown2", ""}));
  EXPECT_TRUE(h.ListSessions().empty());
  // Reset forgot the session, and a query does not bring it back.
  h.ProcessAuditMessage("on-query", ev("s", "after reset"));
  EXPECT_FALSE(h.GetSession("s"));
}

TEST_F(History, SnapshotOrderNewestFirstThenId) {
  int64_t clock = 1700000000;
  // The lambda reads `clock` by reference, so moving the variable moves the recorded times.
  h.SetClock([&] { return text::Time::FromUnix(clock); });
  h.ProcessAuditMessage("on-session-start", ev("b"));
  h.ProcessAuditMessage("on-session-start", ev("a"));
  clock += 1;
  h.ProcessAuditMessage("on-session-start", ev("c"));
  std::vector<std::string> order;
  for (auto& d : h.SessionsSnapshot()) order.push_back(d.ID);
  // c started a second later and comes first; a and b share a start time, so the id decides
  // although b was recorded earlier.
  EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "b"}));
  h.ProcessAuditMessage("on-session-end", ev("a"));
  EXPECT_EQ(h.GetSession("a")->Details.EndedAt.unix_seconds, clock);
  EXPECT_FALSE(h.GetSession("a")->Details.Active);
}

TEST_F(History, RecordingWithoutWatchersDoesNotWait) {
  // Runs on another thread so that a blocking send to a feed without watchers shows up as a
  // timeout.
  auto done = std::async(std::launch::async, [&] {
    h.ProcessAuditMessage("on-session-start", ev("s"));
    for (int i = 0; i < 50; ++i) h.ProcessAuditMessage("on-query", ev("s", "q"));
  });
  EXPECT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace kivo::tcputil

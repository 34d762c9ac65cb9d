/*
 * Pins the JSON form of the session records, including key order, time format and the difference
 * between missing, null and empty values. Whole strings are compared where order and escaping
 * matter, single keys elsewhere. The inputs are fixed Unix times, so the results don't depend on
 * the machine's clock or zone.
 */
#include "pkg/tcputil/records.hpp"

#include <gtest/gtest.h>

namespace kivo::tcputil {
namespace {

// The offset is in seconds east of UTC, so 3600 prints as +01:00.
text::Time At(int64_t unix, int32_t nanos, int32_t offset) { return text::Time::FromUnix(unix, nanos).In(offset); }

TEST(SessionRecords, DetailsJSON) {
  struct Case {
    SessionDetails d;
    // 1700000000 is 22:13:20 UTC, hence 23:13:20.5 at +01:00 with half a second of nanos. An unset
    // end prints as year 1, and 120 ns prints as .00000012 with the trailing zero trimmed.
    std::string want;
  } cases[] = {
      {{.ID = "s1", .ProtocolHandler = "postgres", .DatabaseUser = "u", .DatabaseName = "db", .Active = true,
        .StartedAt = At(1700000000, 500000000, 3600)},
       R"({"id":"s1","protocol_handler":"postgres","database_user":"u","database_name":"db","active":true,)"
       R"("started_at":"2023-11-14T23:13:20.5+01:00","ended_at":"0001-01-01T00:00:00Z"})"},
      {{.ID = "s2", .ProtocolHandler = "redis", .StartedAt = At(1700000000, 0, 0), .EndedAt = At(1700000001, 120, 0)},
       R"({"id":"s2","protocol_handler":"redis","database_user":"","database_name":"","active":false,)"
       R"("started_at":"2023-11-14T22:13:20Z","ended_at":"2023-11-14T22:13:21.00000012Z"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Marshal(json::Json(c.d)), c.want);
}

TEST(SessionRecords, EventCarriesAuditKeysInlineOrSession) {
  auto audit = std::make_shared<const core::AuditEvent>(core::AuditEvent{.SessionID = "s1", .Query = "select <1>"});
  SessionEvent query{.ID = "K1", .Type = "on-query", .AuditEvent = audit, .RecordedAt = At(1700000000, 0, 0)};
  // The audit keys, unset ones included, stand between "type" and "recorded_at".
  EXPECT_EQ(json::Marshal(json::Json(query)),
            R"({"id":"K1","type":"on-query","session_id":"s1","database_name":"","database_user":"",)"
            R"("query":"select \u003c1\u003e","error":"","affected_records":0,"statement_name":"","event_type":"",)"
            R"("event_code":"","portal_name":"","parameters":[],"function_oid":0,"function_args":[],)"
            R"("recorded_at":"2023-11-14T22:13:20Z"})");

  SessionEvent start{.ID = "K2", .Type = "on-session-start", .RecordedAt = At(1700000000, 0, 0),
                     .Session = SessionDetails{.ID = "s1", .Active = true, .StartedAt = At(1700000000, 0, 0)}};
  auto j = json::Json(start);
  // Without an audit event none of its keys appear, not even as empty values.
  EXPECT_FALSE(j.contains("session_id"));
  EXPECT_FALSE(j.contains("query"));
  ASSERT_TRUE(j.contains("session"));
  EXPECT_EQ(j["session"]["id"], "s1");
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "recorded_at", "session"}));
}

TEST(SessionRecords, SessionEventsNullUntilRecordedEmptyAfterReset) {
  Session s{.Details = {.ID = "s1"}};
  EXPECT_TRUE(json::Json(s)["events"].is_null());
  // Same state as ResetSession leaves: the list is present with nothing in it.
  s.Events.emplace();
  EXPECT_EQ(json::Json(s)["events"], json::Json::array());
  s.Events->push_back(std::make_shared<const SessionEvent>(SessionEvent{.ID = "K", .Type = "on-result"}));
  EXPECT_EQ(json::Json(s)["events"][0]["type"], "on-result");
}

}  // namespace
}  // namespace kivo::tcputil

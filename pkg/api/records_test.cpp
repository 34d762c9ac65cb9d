/*
 * Pins down the JSON text of the API records and the rules for decoding them. One helper writes a
 * record through to_json and json::Marshal, the other reads one through codec::Unmarshal, and the
 * tests compare the results with literal text or single fields. Many comparisons are on exact
 * text, so key order, null lists and omitted keys are part of what is checked. Bodies that must be
 * rejected go to codec::Unmarshal directly, because the reading helper reports a failed decode as
 * a test failure. The display strings of accounts, sessions and analytics are checked here too.
 */
#include "pkg/api/records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/api/codec.hpp"

namespace kivo::api {
namespace {

using ::testing::HasSubstr;

// Calls to_json unqualified with the static type T, so a MemberSelf reaches its own overload and
// not the one for its base.
template <class T>
std::string Text(const T& r) {
  json::Json j;
  to_json(j, r);
  return json::Marshal(j);
}

// Uses EXPECT because the ASSERT macros return without a value and do not compile in a function
// that returns T. After a failed decode the caller still gets the record, so its later checks may
// fail as well.
template <class T>
T Read(std::string_view body) {
  T out{};
  auto s = codec::Unmarshal(body, out, "");
  EXPECT_TRUE(s) << s.error().text();
  return out;
}

TEST(ConnectOptions, EmptyRecordHasEveryKeyButTheOmittedOnes) {
  ConnectOptions o;
  o.ClientVersion = 2;
  // tunnel_id and app_name are the keys missing from this text. The other unset fields appear as
  // "", 0 or null.
  EXPECT_EQ(Text(o),
            R"({"client_version":2,"client_name":"","forwards_to":"","protocol":"","protocol_handler":"",)"
            R"("location":"","subdomain":"","domain":"","token":"","os":"","arch":"","license":null,)"
            R"("port_or_alias":"","desktop_icon":"","cidr_allow_list":null,"cidr_deny_list":null,"proxy_protocol":0})");
}

TEST(ConnectOptions, TunnelIdAndAppNameAppearWhenSet) {
  ConnectOptions o;
  // A negative ID shows that only zero counts as unset.
  o.TunnelID = -7;
  o.AppName = "shop";
  o.CidrAllowList = {"10.0.0.0/8"};
  auto t = Text(o);
  // The closing brace in the pattern proves that app_name is the last key.
  EXPECT_THAT(t, HasSubstr(R"("cidr_allow_list":["10.0.0.0/8"],"cidr_deny_list":null,"tunnel_id":-7,"proxy_protocol":0,"app_name":"shop"})"));
}

TEST(Connect, DecodesTheAnswer) {
  // The "unknown" object checks that keys without a matching field are skipped. Keys such as
  // version and banner are missing, which must not be an error either.
  auto c = Read<Connect>(R"({"user_id":1,"team_id":2,"tunnel_id":3,"location":"ru","token":"otp",
      "token_expires_at":"2026-01-01T01:00:00.25+03:00","address":"node1.example:22","domain_name":"x.example",
      "session_duration":3600000000000,"endpoint_port":40001,"unknown":{"a":1},
      "host_keys":[{"id":9,"node_id":4,"algorithm":"ssh-ed25519","key":"ssh-ed25519 AAAA","created_at":"2025-05-05T10:00:00Z"}]})");
  EXPECT_EQ(c.TunnelID, 3);
  EXPECT_EQ(c.Token, "otp");
  // 3600000000000 nanoseconds are 3600 seconds, which is one hour.
  EXPECT_EQ(c.SessionDuration, std::chrono::hours(1));
  EXPECT_EQ(c.EndpointPort, 40001u);
  // Must be an ASSERT: with an empty list the next line would index out of bounds.
  ASSERT_EQ(c.HostKeys.size(), 1u);
  EXPECT_EQ(c.HostKeys[0].Key, "ssh-ed25519 AAAA");
  // A conversion to UTC would give 2025-12-31T22:00:00.25Z instead, so this checks both the offset
  // and the fraction.
  EXPECT_EQ(c.TokenExpiresAt.FormatRFC3339Nano(), "2026-01-01T01:00:00.25+03:00");
}

// A scalar of the wrong type is reported with record, key and C++ type, as in UserCli.id. An array
// in place of an object is reported with just the type being decoded, so the bad "team" names
// TeamShort and not UserCli.
TEST(Records, WrongTypesAndRangesFail) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"id":"7"})", "json: cannot unmarshal string into field UserCli.id of type int64"},
      {R"({"name":5})", "json: cannot unmarshal number into field UserCli.name of type string"},
      {R"({"team":[]})", "json: cannot unmarshal array into value of type TeamShort"},
      {R"([1])", "json: cannot unmarshal array into value of type UserCli"},
      {R"({"subscription":{"expired_at":"31.12.2025"}})", "parsing time \"31.12.2025\" as RFC 3339"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    UserCli u;
    auto s = codec::Unmarshal(c.body, u, "");
    ASSERT_FALSE(s) << c.body;
    // Matches the beginning of the message, which leaves room for further detail after it, and
    // prints the body to identify the failing case.
    EXPECT_THAT(s.error().text(), ::testing::StartsWith(c.error)) << c.body;
  }
  Connect c;
  auto s = codec::Unmarshal(R"({"endpoint_port":-1})", c, "");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().text(), HasSubstr("Connect.endpoint_port of type uint32"));
  ConnectOptions o;
  // 256 is one more than uint8_t can hold. A plain cast would turn it into 0 and hide the error.
  ASSERT_FALSE(codec::Unmarshal(R"({"client_version":256})", o, ""));
}

// The cases walk through the choice of name and then of plan. "Pro" with an empty team name yields
// "Unnamed" although the user is called Jane, which shows both that case is ignored and that there
// is no fallback. Subscription ID 0 stays "Free" despite its date.
TEST(UserCli, AccountLine) {
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"name":"","email":"jane@example.com"})", "jane@example.com (Free)"},
      {R"({"name":"Jane","email":"jane@example.com","team":{"name":"Acme","type":"pro"}})", "Acme (Free)"},
      {R"({"name":"Jane","team":{"name":"Acme","type":"personal"}})", "Jane (Free)"},
      {R"({"name":"Jane","team":{"name":"","type":"Pro"}})", "Unnamed (Free)"},
      {R"({"name":"","email":""})", "Unnamed (Free)"},
      {R"({"name":"Jane","subscription":{"id":0,"expired_at":"2025-12-31T10:00:00Z"}})", "Jane (Free)"},
      // The date is the one in the answer's own zone, not in UTC.
      {R"({"name":"Jane","subscription":{"id":5,"expired_at":"2026-01-01T01:00:00+03:00"}})",
       "Jane (Paid till 01.01.2026)"},
      {R"({"name":"Jane","subscription":{"id":5,"expired_at":"2025-12-31T22:00:00-05:00"}})",
       "Jane (Paid till 31.12.2025)"},
  };
  // The last two dates would differ in UTC: 01:00+03:00 on 1 January is 22:00 on 31 December, and
  // 22:00-05:00 on 31 December is 03:00 on 1 January.
  for (const auto& c : cases) EXPECT_EQ(Read<UserCli>(c.body).String(), c.want) << c.body;
}

TEST(UserCli, MemberKeysSitAtOneLevel) {
  // The inner "member" with ID 99 is a decoy: the base fields must come from the outer level, so
  // the ID has to stay 42.
  auto u = Read<UserCli>(R"({"id":1,"member":{"id":42,"role":"admin","active":true,"name":"J","email":"j@x",
      "avatar_url":"a","is_ssh_user_keys_allowed":true,"is_ssh_team_keys_allowed":true,
      "is_desktop_app_banner_viewed":true,"is_gift_card_banner_viewed":true,"member":{"id":99}}})");
  ASSERT_TRUE(u.Member);
  EXPECT_EQ(u.Member->ID, 42);
  EXPECT_EQ(u.Member->Role, "admin");
  EXPECT_TRUE(u.Member->Active);
  EXPECT_TRUE(u.Member->IsSSHUserKeysAllowed);
  EXPECT_TRUE(u.Member->IsSSHTeamKeysAllowed);
  EXPECT_TRUE(u.Member->IsGiftCardBannerViewed);
  EXPECT_EQ(Text(*u.Member),
            R"({"id":42,"role":"admin","active":true,"name":"J","email":"j@x","avatar_url":"a",)"
            R"("is_ssh_user_keys_allowed":true,"is_ssh_team_keys_allowed":true,"is_desktop_app_banner_viewed":true,)"
            R"("is_gift_card_banner_viewed":true})");
  // Absent optional parts are left out when written.
  EXPECT_EQ(Text(Read<UserCli>(R"({"id":1,"name":"n","email":"e","team":null})")), R"({"id":1,"name":"n","email":"e"})");
}

TEST(ClientSettings, RoundTrip) {
  // The keys stand in field order and without spaces, which is what lets the written text equal
  // this input byte for byte.
  const std::string body =
      R"({"locations":["ru","nl"],"server_version":"1.2","version":"0.39.0","desktop_version":"2.0",)"
      R"("inspector_version":"1.0.3","capture_script_url":"https://reports.example/c.js"})";
  auto s = Read<ClientSettings>(body);
  EXPECT_EQ(s.Version, "0.39.0");
  EXPECT_EQ(Text(s), body);
  EXPECT_EQ(Text(ClientSettings{}),
            R"({"locations":null,"server_version":"","version":"","desktop_version":"","inspector_version":"","capture_script_url":""})");
}

TEST(SystemSettings, PortalAndNestedIntegrations) {
  auto s = Read<SystemSettings>(
      R"({"portal_url":"https://portal.example","auth_providers":{"github":true},"integrations":{"slack":true}})");
  EXPECT_EQ(s.PortalURL, "https://portal.example");
  EXPECT_TRUE(s.AuthProviders.at("github"));
  EXPECT_TRUE(s.Integrations.Slack);
  // The input sets just slack, so the two false flags come from the defaults. The final brace pins
  // webauthn_enabled as the last key.
  EXPECT_THAT(Text(s), HasSubstr(R"("integrations":{"telegram":false,"webhook":false,"slack":true},"webauthn_enabled":false})"));
}

TEST(Monitor, OptionalTimesAndNestedLists) {
  auto m = Read<Monitor>(R"({"id":"m1","name":"backup","interval":60,"status_code_assertions":[{"target":200,"comparator":"eq"}],
      "whois":{"registrar_name":"R"},"certificate":{"issuer_common_name":"CA","not_before":"2025-01-01T00:00:00Z","not_after":"2026-01-01T00:00:00Z"},
      "last_fail_at":"2025-06-01T12:00:00+02:00","avg_duration":1.5,"created_at":"2025-01-01T00:00:00Z"})");
  EXPECT_EQ(m.Interval, 60);
  ASSERT_EQ(m.StatusCodeAssertions.size(), 1u);
  EXPECT_EQ(m.StatusCodeAssertions[0].Target, 200);
  // Guards the dereference on the next line, so an absent time ends the test instead of causing
  // undefined behaviour.
  ASSERT_TRUE(m.LastFailAt);
  EXPECT_EQ(m.LastFailAt->Format(), "2025-06-01T12:00:00+02:00");
  EXPECT_FALSE(m.LastPingAt);
  // Writing the decoded record back shows the two kinds of absence side by side: the whois date
  // loses its key, while the monitor's own times and empty lists keep theirs with null.
  auto t = Text(m);
  EXPECT_THAT(t, HasSubstr(R"("whois":{"registrar_name":"R"},)"));  // no domain_expiration_date while absent
  EXPECT_THAT(t, HasSubstr(R"("next_start_at":null,"avg_duration":1.5,)"));
  EXPECT_THAT(t, HasSubstr(R"("headers":null,)"));
  EXPECT_THAT(t, HasSubstr(R"("updated_at":null,"updated_by_user_at":null})"));
  Monitor bad;
  // 70000 is above 65535, the largest uint16_t, so the decode has to fail.
  EXPECT_FALSE(codec::Unmarshal(R"({"interval":70000})", bad, ""));
}

// Checks the names without versions first, which would expose a trailing space, and then with
// them.
TEST(Session, DisplayForms) {
  Session s;
  s.Browser = "Firefox";
  s.OperatingSystem = "Linux";
  EXPECT_EQ(s.GetBrowser(), "Firefox");
  EXPECT_EQ(s.GetOperatingSystem(), "Linux");
  s.BrowserVersion = "120";
  s.OperatingSystemVersion = "6.1";
  EXPECT_EQ(s.GetBrowser(), "Firefox 120");
  EXPECT_EQ(s.GetOperatingSystem(), "Linux 6.1");
}

TEST(AnalyticsPayload, CompactTextWithoutEmptyAgent) {
  // Filled by position: the empty fifth string is CodingAgent, whose key must then be missing, and
  // the nested braces build one event.
  AnalyticsPayload p{"linux", "amd64", "0.38.0", "http", "", {{"flag", "port", 8080}}};
  EXPECT_EQ(p.String(),
            R"({"os":"linux","arch":"amd64","version":"0.38.0","command":"http","events":[{"type":"flag","key":"port","value":8080}]})");
  p.CodingAgent = "agent";
  // A cleared list must be written like one that was never filled, as null.
  p.Events.clear();
  EXPECT_THAT(p.String(), HasSubstr(R"("coding_agent":"agent","events":null})"));
}

TEST(Times, WrittenWithTheirOffsetAndFraction) {
  // Fractions are written with trailing zeros dropped; a zero offset as "Z"; the zero time as
  // year one.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"2025-12-31T23:59:59Z", "2025-12-31T23:59:59Z"},
      {"2025-12-31T23:59:59.120000000+00:00", "2025-12-31T23:59:59.12Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2024-02-29T05:00:00.000000001-09:30", "2024-02-29T05:00:00.000000001-09:30"},
  };
  // Each time passes through a whole NodeHostKey record. The second case loses seven zeros and its
  // +00:00; the last keeps all nine digits, since its single nanosecond is the final one, and a
  // half-hour offset.
  for (const auto& c : cases) {
    // The raw literal ends just after the opening quote of the value, so the time is spliced in
    // between quotes.
    auto n = Read<NodeHostKey>(R"({"created_at":")" + c.in + R"("})");
    EXPECT_EQ(Text(n), R"({"id":0,"node_id":0,"algorithm":"","key":"","created_at":")" + c.out + R"("})");
  }
  // A Time that was not set is still written as a date, not as null or an empty string.
  EXPECT_THAT(Text(NodeHostKey{}), HasSubstr(R"("created_at":"0001-01-01T00:00:00Z")"));
}

}  // namespace
}  // namespace kivo::api

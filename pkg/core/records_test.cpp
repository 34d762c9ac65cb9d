/*
 * Holds the JSON form of the records to exact texts, then reads them back through Unmarshal. Exact
 * comparison covers key names, key order and the presence of empty fields at once. The rest shows
 * what decoding forgives, such as null and unknown keys, and what it refuses.
 */
#include "pkg/core/records.hpp"

#include <gtest/gtest.h>

namespace kivo::core {
namespace {

TEST(Records, TunnelSettingsKeysInOrder) {
  // The protocol handler is left out on purpose and must still appear in the output as an empty
  // text.
  TunnelSettings s{.KivoAddress = "https://api", .TunnelLocation = "nl", .TunnelProtocol = "http",
                   .FileConfiguration = "rules: []\n", .LocalAddress = "http://localhost:8080",
                   .ClientVersion = "0.38.0", .InspectorVersion = "1.2.3"};
  EXPECT_EQ(json::Marshal(json::Json(s)),
            R"({"kivo_address":"https://api","tunnel_location":"nl","tunnel_protocol":"http",)"
            R"("tunnel_protocol_handler":"","configuration":{},"file_configuration":"rules: []\n",)"
            R"("local_address":"http://localhost:8080","client_version":"0.38.0","inspector_version":"1.2.3"})");
  s.Configuration = json::Json::object({{"cors", true}});
  auto back = Unmarshal<TunnelSettings>(json::Marshal(json::Json(s)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Configuration["cors"], true);
  // Valid JSON, but the configuration must be an object, so the array is refused.
  EXPECT_FALSE(Unmarshal<TunnelSettings>(R"({"configuration":[1]})"));
}

TEST(Records, AuditEventRoundTripAndTypes) {
  // Both numbers are the largest their types can hold, to show that neither is rounded or cut on
  // the way through JSON.
  AuditEvent e{.SessionID = "s1", .Query = "select 1", .AffectedRecords = 18446744073709551615ULL,
               .Parameters = {"a", "b"}, .FunctionOID = 4294967295U};
  std::string text = json::Marshal(json::Json(e));
  EXPECT_EQ(text,
            R"({"session_id":"s1","database_name":"","database_user":"","query":"select 1","error":"",)"
            R"("affected_records":18446744073709551615,"statement_name":"","event_type":"","event_code":"",)"
            R"("portal_name":"","parameters":["a","b"],"function_oid":4294967295,"function_args":[]})");
  auto back = Unmarshal<AuditEvent>(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->AffectedRecords, e.AffectedRecords);
  EXPECT_EQ(back->FunctionOID, e.FunctionOID);
  EXPECT_EQ(back->Parameters, e.Parameters);
  // In turn: one above the 32-bit limit, a negative count, a number for a text, a text for a list,
  // a valid non-object, and broken JSON.
  for (const char* bad : {R"({"function_oid":4294967296})", R"({"affected_records":-1})", R"({"query":5})",
                          R"({"parameters":"x"})", "[]", "{"}) {
    EXPECT_FALSE(Unmarshal<AuditEvent>(bad)) << bad;
  }
  // Null counts as missing and a key that no field uses is ignored, so a sender can add keys
  // without breaking the reader.
  auto nulls = Unmarshal<AuditEvent>(R"({"parameters":null,"query":null,"unknown":1})");
  ASSERT_TRUE(nulls);
  EXPECT_TRUE(nulls->Parameters.empty());
}

TEST(Records, ControlPayloads) {
  EXPECT_EQ(json::Marshal(json::Json(ServerInfoRequest{"http", "file-server"})),
            R"({"protocol":"http","protocol_handler":"file-server"})");
  EXPECT_EQ(Unmarshal<ServerInfoResponse>(R"({"host_url":"https://a.example"})")->HostURL, "https://a.example");
  EXPECT_EQ(Unmarshal<TunnelTerminatePayload>(R"({"reason":"banned"})")->Reason, "banned");
  // A negative remaining time is kept as it is, neither refused nor raised to zero; the same kind
  // of number in quotes fails.
  EXPECT_EQ(Unmarshal<SessionExpiringPayload>(R"({"expires_in":-30})")->ExpiresIn, -30);
  EXPECT_FALSE(Unmarshal<SessionExpiringPayload>(R"({"expires_in":"30"})"));
  EXPECT_EQ(json::Marshal(json::Json(TunnelStatus{true, "https://x"})), R"({"connected":true,"address":"https://x"})");
}

}  // namespace
}  // namespace kivo::core

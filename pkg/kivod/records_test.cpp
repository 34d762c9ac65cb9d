/*
 * Pins down the JSON text of the records and how strictly it is read back, along with the event
 * line parser and the client's choice of socket path. Most tests are tables: encoding compares
 * whole strings, so key order, omitted keys and escapes are all checked at once, and decoding
 * looks for a value or the start of an error. Nothing here calls an operation on the daemon.
 */
#include "pkg/kivod/records.hpp"

#include <gtest/gtest.h>

#include "pkg/kivod/client.hpp"

namespace kivo::kivod {
namespace {

// `got` is already encoded while the table is built; the loop only compares and uses `name` to
// tell which row failed.
struct EncodeCase {
  const char* name;
  std::string got;
  const char* want;
};

TEST(KivodRecords, EncodingsKeepKeyOrderAndOmitEmpty) {
  UpRequest full;
  full.KivoAddress = "https://api.example";
  full.MeshNodeHostname = "n1";
  full.DataPlane = "wg";
  full.AdvertiseExitNode = true;
  full.AdvertiseRoutes = {"10.0.0.0/8"};
  full.ExitNode = "peer";
  // The two include lists are left unset on purpose of the comparison: their keys must be missing
  // from the expected text.
  full.ExitNodeCountryExclude = {"ru"};
  full.ExitNodeExtraExcludeRoutes = {"1.2.3.4"};
  full.FallbackToDirect = true;
  full.FallbackToDirectGrace = "60s";
  StatusResponse bare;
  StatusResponse st;
  st.State = "running";
  // The empty hostname must vanish from the nested object too.
  st.ActiveExitPeer = ExitPeerInfo{"d1", "100.64.0.2", ""};
  st.ErrorMessage = "a<b&c";
  // Inserted out of order to show that the output is sorted by key.
  st.AdvertiseStatus = {{"z", "ok"}, {"a", "pending"}};
  NodesResponse noNodes;
  NodesResponse emptyNodes;
  // Engages the optional with an empty vector, which must give [] where noNodes gives null.
  emptyNodes.Nodes.emplace();
  EncodeCase cases[] = {
      {"up request full", Encode(full),
       R"({"kivo_address":"https://api.example","mesh_node_hostname":"n1","data_plane":"wg","advertise_exit_node":true,)"
       R"("advertise_routes":["10.0.0.0/8"],"exit_node":"peer","exit_node_country_exclude":["ru"],)"
       R"("exit_node_extra_exclude_routes":["1.2.3.4"],"fallback_to_direct":true,"fallback_to_direct_grace":"60s"})"},
      {"up request empty", Encode(UpRequest{}), "{}"},
      {"status keeps state and enrolled", Encode(bare), R"({"state":"","enrolled":false})"},
      {"status nested peer, escapes, sorted map", Encode(st),
       R"({"state":"running","error_message":"a\u003cb\u0026c","enrolled":false,)"
       R"("advertise_status":{"a":"pending","z":"ok"},"active_exit_peer":{"device_id":"d1","client_ip":"100.64.0.2"}})"},
      {"trace request zero probes", Encode(TraceRequest{"peer", 0}), R"({"target":"peer"})"},
      {"trace request probes", Encode(TraceRequest{"peer", -1}), R"({"target":"peer","probes":-1})"},
      {"acl request port 0", Encode(DebugACLTraceRequest{"self", "10.0.0.7", "", 0}), R"({"src":"self","dst":"10.0.0.7"})"},
      {"acl request full", Encode(DebugACLTraceRequest{"a", "b", "tcp", 443}),
       R"({"src":"a","dst":"b","proto":"tcp","port":443})"},
      {"poll request always both", Encode(EnrollPollRequest{}), R"({"kivo_address":"","device_code":""})"},
      {"init request", Encode(EnrollInitRequest{"http://x", "", "staging", ""}),
       R"({"kivo_address":"http://x","environment":"staging"})"},
      {"nodes absent list is null", Encode(noNodes), R"({"nodes":null})"},
      {"nodes empty list stays", Encode(emptyNodes), R"({"nodes":[]})"},
      {"country preset counts always", Encode(CountryPresetInfo{"de", "", 0, 0}),
       R"({"code":"de","routes_v4":0,"routes_v6":0})"},
      {"device", Encode(MeshDeviceInfo{"id", "", "", "", "", "", "", "", false, false, false, {}}),
       R"({"device_id":"id","is_online":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(KivodRecords, DecodingIsLenientButTyped) {
  struct Case {
    const char* body;
    const char* err;  // prefix of the error, or nullptr for success
  };
  // Unknown keys and text after the first value are accepted; an empty body, a number for a
  // string, a bad time and a body that is not an object are refused.
  const Case cases[] = {
      {R"({"state":"running","enrolled":true,"unknown":{"x":1}})", nullptr},
      {R"({"state":"running"} trailing garbage)", nullptr},
      {"", "decoding response: "},
      {R"({"state":5})", "decoding response: "},
      {R"({"fallback_triggered_at":"yesterday"})", "decoding response: "},
      {R"("text")", "decoding response: "},
  };
  for (const auto& c : cases) {
    auto r = Decode<StatusResponse>(c.body);
    if (c.err == nullptr) {
      // ASSERT, not EXPECT, because the next line reads through r.
      ASSERT_TRUE(r) << c.body << ": " << r.error().text();
      EXPECT_EQ(r->State, "running");
    } else {
      ASSERT_FALSE(r) << c.body;
      // rfind with position 0 can match only at the start, so a result of 0 means the text begins
      // with the prefix.
      EXPECT_EQ(r.error().text().rfind(c.err, 0), 0u) << r.error().text();
    }
  }
  // The half second and the +03:00 offset must survive without conversion to UTC, and a peer with
  // just a hostname must still engage its optional.
  auto t = Decode<StatusResponse>(R"({"fallback_triggered_at":"2024-05-01T10:00:00.5+03:00","active_exit_peer":{"hostname":"h"}})");
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->FallbackTriggeredAt);
  EXPECT_EQ(t->FallbackTriggeredAt->FormatRFC3339Nano(), "2024-05-01T10:00:00.5+03:00");
  ASSERT_TRUE(t->ActiveExitPeer);
  EXPECT_EQ(t->ActiveExitPeer->Hostname, "h");
}

TEST(KivodRecords, NormalizeDataPlane) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: error
  };
  // The refused rows differ from valid ones by case, a leading space or a longer name.
  const Case cases[] = {{"", "auto"},      {"auto", "auto"}, {"wg", "wg"},       {"ssh", "ssh"},
                        {"AUTO", nullptr}, {" wg", nullptr}, {"wireguard", nullptr}, {"WG", nullptr}};
  for (const auto& c : cases) {
    auto r = NormalizeDataPlane(c.in);
    if (c.want) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().text(), "invalid data-plane \"" + std::string(c.in) + "\" (expected auto, wg or ssh)");
    }
  }
}

TEST(KivodEvents, EventLines) {
  EXPECT_FALSE(ParseEventLine(""));
  EXPECT_FALSE(ParseEventLine(": comment"));
  // Without the space after the colon the line does not count as a payload.
  EXPECT_FALSE(ParseEventLine(R"(data:{"type":"x"})"));
  // Two layers: the outer optional is engaged because the line has a payload, while the inner
  // Result holds the decoding error.
  auto bad = ParseEventLine("data: {nope");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(*bad);
  auto ok = ParseEventLine(R"(data: {"type":"state_changed","data":{"from":"a","to":"b"},"time":"2024-05-01T10:00:00Z"})");
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ((**ok).Type, "state_changed");
  EXPECT_EQ((**ok).Data["to"], "b");
  EXPECT_EQ((**ok).Time.FormatRFC3339(), "2024-05-01T10:00:00Z");
  // A missing time is no error and reads as the zero time.
  auto notime = ParseEventLine(R"(data: {"type":"x"})");
  ASSERT_TRUE(notime && *notime);
  EXPECT_EQ((**notime).Time.FormatRFC3339(), "0001-01-01T00:00:00Z");
}

// Compares the stored path only; the empty string selects the default.
TEST(KivodClient, SocketPathFallsBackToDefault) {
  EXPECT_EQ(NewClient("")->SocketPath(), "/run/kivo/kivod.sock");
  EXPECT_EQ(NewClient("/tmp/x.sock")->SocketPath(), "/tmp/x.sock");
}

}  // namespace
}  // namespace kivo::kivod

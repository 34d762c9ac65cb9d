/*
 * Pins down the exact text, ordering and accept-or-reject decisions of the mesh helpers, from
 * status lines and validators to reports and events. Most checks are tables walked by a single
 * loop, so a new case is usually one more row. The other tests fill one response object and change
 * it step by step, so their statements depend on the order in which they stand. Inputs are built
 * by hand and output is compared as strings, without creating a daemon client.
 */
#include "cmd/kivo/mesh.hpp"

#include <sstream>

#include <gtest/gtest.h>

namespace kivo::cmd {
namespace {

using namespace std::chrono_literals;

// Each row calls its function while the table is being built, so the loop only compares finished
// strings.
TEST(MeshFormat, SmallFunctions) {
  struct Case {
    std::string got, want;
  };
  // Durations keep two units at most and drop the rest: 3725s is 1h 2m 5s and prints as "1h2m",
  // while 59999ms is cut to "59s", not rounded up to a minute. States without a public name of
  // their own, "error" and the empty one included, pass through unchanged. The error row also
  // shows that trailing slashes are removed from the base address before the path is added.
  const Case cases[] = {
      {meshPublicState("running"), "up"},
      {meshPublicState("stopped"), "down"},
      {meshPublicState("configuring"), "connecting"},
      {meshPublicState("reconnecting"), "connecting"},
      {meshPublicState("error"), "error"},
      {meshPublicState("starting"), "starting"},
      {meshPublicState(""), ""},
      {formatMeshAccount("Acme", "a@b"), "Acme (a@b)"},
      {formatMeshAccount("Acme", ""), "Acme"},
      {formatMeshAccount("", "a@b"), "a@b"},
      {formatMeshAccount("", ""), ""},
      {formatDataPlaneLine("ssh", "auto"), "SSH frame-relay (mode: auto, WG unavailable)"},
      {formatDataPlaneLine("ssh", ""), "SSH frame-relay (mode: auto, WG unavailable)"},
      {formatDataPlaneLine("wg", "auto"), "WireGuard"},
      {formatDataPlaneLine("wg", "wg"), "WireGuard (mode: wg)"},
      {formatDataPlaneLine("quic", "ssh"), "quic (mode: ssh)"},
      {formatMeshDuration(3725s), "1h2m"},
      {formatMeshDuration(125s), "2m5s"},
      {formatMeshDuration(59s), "59s"},
      {formatMeshDuration(59999ms), "59s"},
      {formatMeshDuration(60s), "1m0s"},
      {formatMeshDuration(-5s), "-5s"},
      {formatMeshDuration(0s), "0s"},
      {formatMeshError("exit-node: access not granted by the advertise node owner", "https://p.test///"),
       "exit-node access not granted by owner — https://p.test/mesh_permissions"},
      {formatMeshError("other", "https://p.test"), "other"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports every wrong row.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(MeshChecks, Validators) {
  struct Case {
    // A plain function pointer lets rows for different validators share one table, as long as they
    // have this signature.
    Status (*fn)(std::string_view);
    const char* in;
    const char* err;  // nullptr: accepted; else the error's prefix
  };
  const Case cases[] = {
      {validateSubnetCIDR, "0.0.0.0/1", nullptr},
      {validateSubnetCIDR, " 10.0.0.0/8 ", nullptr},
      {validateSubnetCIDR, "10.1.2.3/0", "use --advertise-exit-node for 0.0.0.0/0 instead of --advertise-routes"},
      {validateSubnetCIDR, "2001:db8::/0", "use --advertise-exit-node for ::/0 instead of --advertise-routes"},
      {validateSubnetCIDR, "192.168.1.1", "invalid CIDR: "},
      {validateExitNodeTarget, "  ", "must not be empty"},
      {validateExitNodeTarget, "PEER-1.KIVO", nullptr},
      {validateExitNodeTarget, "8.8.8.8", nullptr},
      {validateExitNodeTarget, "fd6b:6976:6f00::1", nullptr},
      {validateExitNodeTarget, "-peer", "must be mesh IPv4"},
      {validateExitNodeTarget, "peer-", "must be mesh IPv4"},
      {validateExitNodeTarget, "pe_er", "must be mesh IPv4"},
      {validateExitNodeTarget, ".kivo", "must be mesh IPv4"},
      {validateFallbackGrace, "10s", nullptr},
      {validateFallbackGrace, "10m", nullptr},
      {validateFallbackGrace, "1.5m", nullptr},
      {validateFallbackGrace, "5s", "must be >= 10s (got 5s)"},
      {validateFallbackGrace, "500ms", "must be >= 10s (got 500ms)"},
      {validateFallbackGrace, "10m0.5s", "must be <= 10m (got 10m0.5s)"},
      {validateFallbackGrace, "1h", "must be <= 10m (got 1h0m0s)"},
      {validateFallbackGrace, "60", "invalid duration: "},
      {validateCountryCode, " De ", nullptr},
      {validateCountryCode, "d", "must be ISO-3166-1 alpha-2 (2 letters)"},
      {validateCountryCode, "d1", "only letters allowed"},
      {validateExtraCIDR, "1.2.3.4", nullptr},
      {validateExtraCIDR, "0.0.0.0/0", nullptr},
      {validateExtraCIDR, "::1", nullptr},
      {validateExtraCIDR, "x/8", "invalid CIDR: "},
  };
  for (const auto& c : cases) {
    auto s = c.fn(c.in);
    if (c.err == nullptr) {
      // The streamed text is evaluated only when the check fails, so `error()` isn't read on a
      // successful status.
      EXPECT_TRUE(s) << c.in << ": " << s.error().text();
    } else {
      // ASSERT is needed here because the next line reads the error, which an accepted input
      // doesn't have.
      ASSERT_FALSE(s) << c.in;
      // With position 0, `rfind` can match only at the start, so this is a prefix test; any detail
      // after "invalid CIDR: " is left open.
      EXPECT_EQ(s.error().text().rfind(c.err, 0), 0u) << c.in << ": " << s.error().text();
    }
  }
  // 63 characters is the longest DNS label. The third check shows that the ".kivo" suffix isn't
  // counted against it.
  std::string label63(63, 'a'), label64(64, 'a');
  EXPECT_TRUE(validateExitNodeTarget(label63));
  EXPECT_FALSE(validateExitNodeTarget(label64));
  EXPECT_TRUE(validateExitNodeTarget(label63 + ".kivo"));
  // Codes are trimmed and lowercased, blank entries disappear, and the order of the rest is kept.
  EXPECT_EQ(normalizeCountryCodes({" DE ", "", "  ", "Ru"}), (std::vector<std::string>{"de", "ru"}));
  EXPECT_TRUE(normalizeCountryCodes({" "}).empty());
}

// Walks one status through the cases from highest to lowest precedence, each step removing what
// won the step before.
TEST(MeshFormat, StatusExitNodePrecedence) {
  auto now = std::chrono::system_clock::now();
  kivod::StatusResponse st;
  st.State = "running";
  st.ExitNode = "peer-1";
  st.ActiveExitPeer = kivod::ExitPeerInfo{"d", "100.64.0.9", "exit-a"};
  // The requested node, the active peer and the triggered fallback are all set now; the fallback
  // must win, and the requested name is the one shown.
  st.FallbackTriggered = true;
  EXPECT_EQ(formatMeshStatus(st, "", now),
            "State:     up\nExit node: peer-1 (DEGRADED — routes removed, fallback to direct active)\n");
  // With no requested name, the degraded text stands alone, and the active peer, still set, is not
  // mentioned.
  st.ExitNode.clear();
  EXPECT_EQ(formatMeshStatus(st, "", now),
            "State:     up\nExit node: DEGRADED (routes removed, fallback to direct active)\n");
  // Only now does the active peer show, by its name, together with the LAN line.
  st.FallbackTriggered = false;
  EXPECT_EQ(formatMeshStatus(st, "", now), "State:     up\nExit node: exit-a\n  LAN access: local LAN direct\n");
  // A node that was requested but has no active peer must be marked as such, not shown as if it
  // were in use.
  st.ActiveExitPeer.reset();
  st.ExitNode = "peer-1";
  EXPECT_EQ(formatMeshStatus(st, "", now), "State:     up\nExit node: peer-1 (requested, not active)\n");
  st.ExitNode.clear();
  // No exit node is left, so its line disappears and only the fallback setting remains. An uptime
  // of 0 adds no line.
  st.FallbackToDirect = true;
  st.UptimeSeconds = 0;
  EXPECT_EQ(formatMeshStatus(st, "", now), "State:     up\nFallback to direct: enabled\n");
}

}  // namespace
}  // namespace kivo::cmd

namespace kivo::cmd {
namespace {

TEST(MeshReports, SortAndCells) {
  auto dev = [](const char* host, bool self, bool online) {
    kivod::MeshDeviceInfo d;
    d.Hostname = host;
    d.IsSelf = self;
    d.IsOnline = online;
    return d;
  };
  // Self is offline and stands in the middle of the input, yet must come first. The online device
  // with an empty hostname sorts before "al" and is displayed as "-", and the two offline ones
  // follow in name order.
  std::vector<kivod::MeshDeviceInfo> v = {dev("zed", false, false), dev("bob", false, true), dev("me", true, false),
                                          dev("", false, true), dev("amy", false, false), dev("al", false, true)};
  sortMeshDevices(v);
  std::vector<std::string> names;
  for (const auto& d : v) names.push_back(peerDisplayName(d));
  EXPECT_EQ(names, (std::vector<std::string>{"me.kivo", "-", "al.kivo", "bob.kivo", "amy.kivo", "zed.kivo"}));

  struct Case {
    std::string got, want;
  };
  // In the hop rows the second value is the label, the third the address and the last the
  // round-trip time. The final row has a time of 7 but neither name nor address, and must still
  // give an empty string.
  const Case cases[] = {
      {advertiseSummary(true, {"10.0.0.0/8"}), "full, subnets"},
      {advertiseSummary(false, {}), "-"},
      {advertiseSummary(true, {}), "full"},
      {hopOneLine({"self", "you", "", "", "", 0}), "you"},
      {hopOneLine({"node", "fra-1", "10.0.0.1", "eu", "n", 12}), "fra-1 (10.0.0.1) [12ms]"},
      {hopOneLine({"peer", "", "100.64.0.9", "", "", 0}), "100.64.0.9"},
      {hopOneLine({"peer", "", "", "", "", 7}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(MeshReports, TraceAndDebugTrace) {
  kivod::TraceResponse t;
  // The middle hop has no label and no address, so it must vanish without leaving a double
  // separator.
  t.Hops = std::vector<kivod::TraceHop>{{"self", "you", "", "", "", 0}, {"x", "", "", "", "", 0},
                                        {"peer", "", "100.64.0.9", "", "", 0}};
  t.RTTAvgMs = 14;
  t.RTTAttempts = 5;
  t.RTTSuccess = 3;
  t.Warnings = {"slow"};
  std::ostringstream err;
  EXPECT_EQ(printMeshTrace(t, err), "you > 100.64.0.9\nRTT: 14ms (ICMP, 3/5 probes, 2 lost)\n");
  // Read before the later calls, since each of them appends the same warning to this stream again.
  EXPECT_EQ(err.str(), "warning: slow\n");
  t.RTTSuccess = 5;
  EXPECT_EQ(printMeshTrace(t, err).substr(17), "RTT: 14ms (ICMP, 5/5 probes)\n");
  t.RTTSuccess = 0;
  // Without hops the path line is empty, hence the leading newline. The average is still 14 here
  // but must not be printed, as no probe succeeded.
  t.Hops.reset();
  EXPECT_EQ(printMeshTrace(t, err), "\nRTT: no successful ICMP probes (5 attempts)\n");

  kivod::DebugACLTraceResponse r;
  // The source label stays unset, so its address is expected twice, and the lowercase result must
  // come out as ALLOW. Priority and explanation are still empty, so their lines must be missing.
  r.Result = "allow";
  r.ResolvedSrcIP = "100.64.0.5";
  r.DstLabel = "db";
  r.ResolvedDstIP = "10.0.0.7";
  EXPECT_EQ(printMeshDebugTrace(r, "tcp", 0),
            "Source:      100.64.0.5 (100.64.0.5)\nDestination: db (10.0.0.7)\nProtocol:    tcp\nPort:        any\n"
            "\nVerdict:     ALLOW\n");
  r.MatchedPriority = 10;
  r.Explanation = "rule 3";
  EXPECT_EQ(printMeshDebugTrace(r, "udp", 443),
            "Source:      100.64.0.5 (100.64.0.5)\nDestination: db (10.0.0.7)\nProtocol:    udp\nPort:        443\n"
            "\nVerdict:     ALLOW\nPriority:    10\nMatch:       rule 3\n");
}

}  // namespace
}  // namespace kivo::cmd

namespace kivo::cmd {
namespace {

TEST(MeshEvents, NotificationBodies) {
  struct Case {
    const char* type;
    const char* data;
    // An empty optional means that no notification is wanted, which is different from a body with
    // an empty reason.
    std::optional<std::string> want;
  };
  // The odd payloads are the point of many rows: a number as `to`, an array in place of an object
  // and a null reason are all read as empty text. The peer_added row carries a payload that would
  // otherwise mean "Connected", so it shows that the type decides first.
  const Case cases[] = {
      {"state_changed", R"({"from":"configuring","to":"running"})", "Connected"},
      {"state_changed", R"({"from":"reconnecting","to":"running"})", "Reconnected"},
      {"state_changed", R"({"from":"stopped","to":"running"})", std::nullopt},
      {"state_changed", R"({"from":"running","to":"reconnecting"})", "Connection lost, reconnecting..."},
      {"state_changed", R"({"to":"reconnecting"})", "Connection lost, reconnecting..."},
      {"state_changed", R"({"from":"running","to":"stopped"})", "Disconnected"},
      {"state_changed", R"({"to":"stopped"})", "Disconnected"},
      {"state_changed", R"({"from":"stopped","to":"stopped"})", std::nullopt},
      {"state_changed", R"({"from":"configuring","to":7})", std::nullopt},
      {"state_changed", R"(["configuring","running"])", std::nullopt},
      {"session_terminated", R"({"reason":"revoked"})", "Session terminated: revoked"},
      {"session_terminated", R"({"reason":null})", "Session terminated: "},
      {"session_terminated", "null", "Session terminated: "},
      {"peer_added", R"({"from":"configuring","to":"running"})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto data = json::Unmarshal(c.data);
    // Stops the test if a row's JSON doesn't parse, because the next line dereferences the result.
    ASSERT_TRUE(data) << c.data;
    EXPECT_EQ(meshNotificationBody(c.type, *data), c.want) << c.type << " " << c.data;
  }
}

TEST(MeshEvents, PrintedLinesKeepTheSendersZone) {
  struct Case {
    const char* type;
    const char* data;
    const char* time;  // nullptr: the zero time
    const char* want;
  };
  // The second row shows that the fraction is cut, not rounded: 10:00:00.999 stays at second 00,
  // and the +02:00 offset is kept instead of being converted to UTC. An event of another type must
  // print nothing at all.
  const Case cases[] = {
      {"state_changed", R"({"from":"configuring","to":"running"})", "2024-05-01T10:00:00Z",
       "[2024-05-01T10:00:00Z] state: configuring -> running\n"},
      {"state_changed", R"({"from":"a","to":"b"})", "2024-05-01T10:00:00.999+02:00",
       "[2024-05-01T10:00:00+02:00] state: a -> b\n"},
      {"state_changed", R"({"from":"a","to":"b"})", nullptr, "[0001-01-01T00:00:00Z] state: a -> b\n"},
      {"session_terminated", "{}", "2024-05-01T10:00:00-07:30", "[2024-05-01T10:00:00-07:30] session terminated: \n"},
      {"peer_added", "{}", "2024-05-01T10:00:00Z", ""},
  };
  for (const auto& c : cases) {
    // Left as constructed when a row has no time, which prints as the first instant of year 1.
    text::Time t;
    if (c.time) {
      auto p = text::Time::Parse(c.time);
      ASSERT_TRUE(p) << c.time;
      t = *p;
    }
    std::ostringstream out;
    // Notifications are switched off, so the test run doesn't raise any on the desktop.
    handleMeshEvent(c.type, *json::Unmarshal(c.data), t, false, out);
    EXPECT_EQ(out.str(), c.want);
  }
}

}  // namespace
}  // namespace kivo::cmd

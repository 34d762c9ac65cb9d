/*
 * Pins the behaviour of the tunnel client's helpers with fixed inputs: error texts and their
 * classification, audit lines, address splitting, control character escaping, host key checks and
 * QR rendering. The helpers are called directly, without starting a tunnel session. The tests
 * share no state, so they can run in any order. Inside a test the order does matter: an ASSERT
 * stands before each step that would otherwise use a missing result, and the permanence test picks
 * rows of its table by index after the loop.
 */
#include <gtest/gtest.h>

#include "lib/ssh/keys.hpp"
#include "pkg/client/tunnel.hpp"
#include "pkg/client/tunnel_hostkeys.hpp"

using namespace kivo;
using namespace kivo::client;

namespace {

// The request ID defaults to empty, which the error text treats as absent, so a test passes one
// only when it wants the extra line.
core::ServerError serverError(std::string code, std::string desc, std::string rid = "") {
  core::ServerError se;
  se.ErrorCode = std::move(code);
  se.ErrorDescription = std::move(desc);
  se.RequestID = std::move(rid);
  return se;
}

TEST(TunnelErrors, AlreadyActiveText) {
  auto e = NewErrTunnelAlreadyActive(serverError("Conflict", "Tunnel already active", "abc"));
  EXPECT_EQ(e.text(),
            "Tunnel already active. Stop the existing session or use another domain/subdomain/endpoint before "
            "starting a new tunnel.\n  Request ID: abc");
  // Without a request ID the whole "Request ID" line goes, its line break included.
  auto plain = NewErrTunnelAlreadyActive(serverError("Conflict", "Tunnel already active"));
  EXPECT_EQ(plain.text(),
            "Tunnel already active. Stop the existing session or use another domain/subdomain/endpoint before "
            "starting a new tunnel.");
  // The typed error can still be found inside the general Error, with the service's answer kept in
  // it. ASSERT stops here on null, because the next line dereferences the result.
  ASSERT_NE(e.find<ErrTunnelAlreadyActive>(), nullptr);
  EXPECT_EQ(e.find<ErrTunnelAlreadyActive>()->server_error.ErrorCode, "Conflict");
}

TEST(TunnelErrors, Permanence) {
  struct Case {
    const char* name;
    Error err;
    bool permanent;
  };
  // The type alone makes an "already active" error permanent, even with an empty code. Other
  // service errors are judged by their exact code, so "unauthorized" in lower case stays
  // retryable. Wrapping must not change either verdict. Later checks use rows 1 and 2 by index, so
  // add new rows at the end.
  std::vector<Case> cases = {
      {"already active, any code", NewErrTunnelAlreadyActive(serverError("Conflict", "Tunnel already active")), true},
      {"already active wrapped", NewErrTunnelAlreadyActive(serverError("", "x")).wrap("outer"), true},
      {"unauthorized wrapped", core::AsError(serverError("Unauthorized", "no")).wrap("Failed to get connection settings"),
       true},
      {"payment required", core::AsError(serverError("PaymentRequired", "pay")), true},
      {"letter case differs", core::AsError(serverError("unauthorized", "no")), false},
      {"other code", core::AsError(serverError("InternalError", "oops")), false},
      {"timed out", ErrTimedOut(), false},
      {"keepalive", ErrKeepAliveTimeout(), false},
      {"plain network error", Error("dial tcp 127.0.0.1:1: connection refused"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsPermanentError(c.err), c.permanent) << c.name;
  }
  // Row 1 is recognised through its wrapper. Row 2 is permanent too but for another reason, so the
  // two questions must not be merged.
  EXPECT_TRUE(IsErrTunnelAlreadyActive(cases[1].err));
  EXPECT_FALSE(IsErrTunnelAlreadyActive(cases[2].err));
}

TEST(TunnelErrors, SentinelsAndClosedNetwork) {
  EXPECT_EQ(ErrTimedOut().text(), "Timed out");
  EXPECT_EQ(ErrKeepAliveTimeout().text(), "Keepalive timeout");
  EXPECT_TRUE(IsErrTimedOut(ErrTimedOut().wrap("x")));
  EXPECT_FALSE(IsErrTimedOut(ErrKeepAliveTimeout()));
  EXPECT_TRUE(IsErrKeepAliveTimeout(ErrKeepAliveTimeout()));
  // Null stands for "no error" and must be accepted, giving false.
  EXPECT_FALSE(IsClosedNetwork(nullptr));
  // The phrase is found at the end of a longer message, after the addresses; a reset connection
  // does not count.
  EXPECT_TRUE(IsClosedNetwork(Error("read tcp 127.0.0.1:5->127.0.0.1:6: use of closed network connection")));
  EXPECT_FALSE(IsClosedNetwork(Error("connection reset by peer")));
}

TEST(TunnelAudit, Lines) {
  core::AuditEvent e;
  e.DatabaseUser = "bob";
  e.DatabaseName = "shop";
  struct Case {
    std::string kind;
    std::function<void(core::AuditEvent&)> set;
    // No value means that no line is produced for the event, which differs from an empty line.
    std::optional<std::string> want;
  };
  // An empty database name drops the "@" part. For a result, the error wins over the record count,
  // zero records give no line, and one record takes the singular. Event codes must match in full:
  // "TPG04" without its final letter gives nothing, just like an unlisted code or kind.
  std::vector<Case> cases = {
      {"on-session-start", {}, "Session started by user bob@shop"},
      {"on-session-end", [](auto& x) { x.DatabaseName = ""; }, "Session ended by user bob"},
      {"on-query", [](auto& x) { x.Query = "select 1"; }, "bob@shop: select 1"},
      {"on-result", [](auto& x) { x.Error = "boom"; x.AffectedRecords = 4; }, "bob@shop: Query error: boom"},
      {"on-result", [](auto& x) { x.AffectedRecords = 0; }, std::nullopt},
      {"on-result", [](auto& x) { x.AffectedRecords = 1; }, "bob@shop: 1 affected record"},
      {"on-result", [](auto& x) { x.AffectedRecords = 3; }, "bob@shop: 3 affected records"},
      {"emit-event", [](auto& x) { x.EventCode = "TPG00I"; x.Query = "q"; }, "bob@shop: Parse: q"},
      {"emit-event", [](auto& x) { x.EventCode = "TPG01I"; x.Parameters = {"1", "x"}; }, "bob@shop: Bind: 1, x"},
      {"emit-event", [](auto& x) { x.EventCode = "TPG02I"; }, "bob@shop: Execute"},
      {"emit-event", [](auto& x) { x.EventCode = "TPG03I"; }, "bob@shop: Close"},
      {"emit-event", [](auto& x) { x.EventCode = "TPG04I"; x.FunctionOID = 2274; x.FunctionArgs = {"a", "b"}; },
       "bob@shop: Function: 2274 (a, b)"},
      {"emit-event", [](auto& x) { x.EventCode = "TPG04"; }, std::nullopt},
      {"emit-event", [](auto& x) { x.EventCode = "TPG99I"; }, std::nullopt},
      {"on-something", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case edits its own copy, so a query or code set by one row can't leak into the next.
    core::AuditEvent ev = e;
    // Rows with {} hold an empty std::function, and calling that would throw.
    if (c.set) c.set(ev);
    EXPECT_EQ(auditLine(c.kind, ev), c.want) << c.kind;
  }
}

TEST(TunnelSupport, SplitLocalAddress) {
  EXPECT_EQ(splitLocalAddress("unix:///run/app.sock"), (std::pair<std::string, std::string>{"unix", "/run/app.sock"}));
  EXPECT_EQ(splitLocalAddress("localhost:5432"), (std::pair<std::string, std::string>{"tcp", "localhost:5432"}));
  // One slash is not enough for the prefix, so the text falls through to tcp unchanged.
  EXPECT_EQ(splitLocalAddress("unix:/x"), (std::pair<std::string, std::string>{"tcp", "unix:/x"}));
}

TEST(TunnelSupport, EscapeControls) {
  // Tabs and non-ASCII letters are not escaped, even with the flag off.
  EXPECT_EQ(EscapeControls("plain ünïcode\ttab", false), "plain ünïcode\ttab");
  // The expected text holds a real backslash followed by "x1b", so a terminal would print the
  // sequence instead of acting on it.
  EXPECT_EQ(EscapeControls("a\x1b[31mred\x07", false), "a\\x1b[31mred\\x07");
  EXPECT_EQ(EscapeControls("line1\nline2\r", false), "line1\\nline2\\r");
  // The flag decides only the fate of the line break here: kept when true, written as a visible \n
  // when false.
  EXPECT_EQ(EscapeControls("line1\nline2", true), "line1\nline2");
  // The bytes c2 9b are the UTF-8 form of U+009B, a control character outside ASCII. The literal
  // is split in two because "31" would otherwise be read as more digits of the hex escape.
  EXPECT_EQ(EscapeControls("c1 \xc2\x9b" "31m", false), "c1 \\u009b31m");
  // A byte that can't be part of valid UTF-8 is shown by its byte value, not as a code point.
  EXPECT_EQ(EscapeControls("bad \xff", false), "bad \\xff");
}

TEST(TunnelHostKeys, LoadAndCheck) {
  auto k1 = ssh::PrivateKey::generate("ssh-ed25519");
  auto k2 = ssh::PrivateKey::generate("ssh-ed25519");
  ASSERT_TRUE(k1 && k2);
  // The text after the key is the usual comment field of an authorized key line, and loading must
  // tolerate it.
  std::vector<api::NodeHostKey> keys = {{1, 2, "ssh-ed25519", k1->public_key().authorized_key() + " node-1", {}}};
  auto loaded = LoadAuthorizedHostKeys(keys);
  ASSERT_TRUE(loaded) << loaded.error().text();
  auto check = CreateHostKeyCallback(*loaded);
  EXPECT_TRUE(check("node:22", k1->public_key()));
  // Both keys have the same algorithm, so only a comparison of the key itself can tell them apart.
  auto bad = check("node:22", k2->public_key());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "host key verification failed for host node:22");
  // An empty list refuses every key; it does not switch the check off.
  auto none = CreateHostKeyCallback({});
  EXPECT_FALSE(none("node:22", k1->public_key()));

  // One unreadable entry fails the whole load, although the first entry is still good.
  keys.push_back({3, 2, "ssh-rsa", "ssh-rsa !!!notbase64", {}});
  auto fail = LoadAuthorizedHostKeys(keys);
  ASSERT_FALSE(fail);
  // rfind with position 0 tests for a prefix, which leaves the parser's own wording after it free
  // to change.
  EXPECT_EQ(fail.error().text().rfind("failed to parse authorized host key: ", 0), 0u) << fail.error().text();
  EXPECT_NE(fail.error().cause(), nullptr);
}

TEST(TunnelQR, ModulesAndQuietZone) {
  auto q = RenderQRCode("http://demo.example.test");
  ASSERT_TRUE(q);
  std::vector<std::string> rows;
  size_t start = 0;
  // Only text ended by a line break is collected, so a last row without one would be missed and
  // the count would fall short.
  for (size_t i; (i = q->find('\n', start)) != std::string::npos; start = i + 1) rows.push_back(q->substr(start, i - start));
  // A module is two spaces on a coloured background followed by a reset. Both strings are 11 bytes
  // long, so column x starts at byte x * 11.
  const std::string dark = "\33[47m  \33[0m", light = "\33[40m  \33[0m";
  // Stops before the indexing of rows 0 and 1 below.
  ASSERT_GE(rows.size(), 23u);  // version 2 or more: 25 modules plus a quiet zone of 1 on each side
  size_t width = rows.size();
  // The code is square, so the number of rows also gives the modules per row: 27 rows would mean
  // 27 * 11 = 297 bytes in each.
  for (const auto& r : rows) EXPECT_EQ(r.size(), width * dark.size());
  for (size_t x = 0; x < width; ++x) EXPECT_EQ(rows[0].substr(x * light.size(), light.size()), light);
  // The finder pattern's top-left corner is dark, just inside the quiet zone.
  EXPECT_EQ(rows[1].substr(dark.size(), dark.size()), dark);
  EXPECT_EQ(rows[1].substr(0, light.size()), light);
}

}  // namespace

// The parts of the tunnel client that need no network: errors, audit lines, QR codes, host keys.
#include <qrencode.h>

#include <cstring>

#include <fmt/format.h>

#include "lib/log/log.hpp"
#include "lib/text/quote.hpp"
#include "pkg/client/tunnel.hpp"
#include "pkg/client/tunnel_hostkeys.hpp"

namespace kivo::client {

namespace {
constexpr std::string_view kAlreadyActive =
    "Tunnel already active. Stop the existing session or use another domain/subdomain/endpoint before starting "
    "a new tunnel.";
}

// With an empty RequestID the result is the bare sentence; otherwise a second, indented line
// carries the ID.
std::string ErrTunnelAlreadyActive::Error() const {
  if (server_error.RequestID.empty()) return std::string(kAlreadyActive);
  return fmt::format("{}\n  Request ID: {}", kAlreadyActive, server_error.RequestID);
}

// The text is built before e is moved into the error as its payload; swapping those steps would
// read a moved-from object. The payload is what lets IsErrTunnelAlreadyActive recognise the error
// by type.
Error NewErrTunnelAlreadyActive(const core::ServerError& se) {
  ErrTunnelAlreadyActive e{se};
  std::string text = e.Error();
  return Error::with(std::move(text), std::move(e));
}

// The kind type attached here is what IsErrTimedOut looks for, so the wording can change without
// breaking the check.
Error ErrTimedOut() { return Error::with("Timed out", ErrTimedOutKind{}); }
Error ErrKeepAliveTimeout() { return Error::with("Keepalive timeout", ErrKeepAliveTimeoutKind{}); }
bool IsErrTimedOut(const Error& err) { return err.has<ErrTimedOutKind>(); }
bool IsErrKeepAliveTimeout(const Error& err) { return err.has<ErrKeepAliveTimeoutKind>(); }

// Matches on the message text, not on a type, so rewording that phrase where the error is raised
// would break the match. A null pointer means no error and gives false.
bool IsClosedNetwork(const Error* err) {
  return err != nullptr && err->text().find("use of closed network connection") != std::string::npos;
}
bool IsClosedNetwork(const Error& err) { return IsClosedNetwork(&err); }

bool IsErrTunnelAlreadyActive(const Error& err) { return err.has<ErrTunnelAlreadyActive>(); }

// An already active tunnel is permanent whatever its embedded server error says, so it is tested
// first. Other server errors decide for themselves, and an error of neither type counts as not
// permanent.
bool IsPermanentError(const Error& err) {
  if (err.has<ErrTunnelAlreadyActive>()) return true;
  if (auto* se = err.find<core::ServerError>()) return se->IsPermanentError();
  return false;
}

std::pair<std::string, std::string> splitLocalAddress(std::string_view local) {
  constexpr std::string_view kUnix = "unix://";
  if (local.substr(0, kUnix.size()) == kUnix) return {"unix", std::string(local.substr(kUnix.size()))};
  return {"tcp", std::string(local)};
}

std::string EscapeControls(std::string_view s, bool keep_newlines) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = text::DecodeRune(s, i, cp);
    // Covers C0, DEL and C1. C1 matters because some terminals read U+009B as the start of an
    // escape sequence, just like ESC followed by a bracket.
    bool control = cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f);
    if (cp == U'\n' && keep_newlines) control = false;
    if (cp == U'\t') control = false;
    // A real U+FFFD takes three bytes in UTF-8, so a length of 1 marks a byte that did not decode.
    // This test must precede the !control branch, which would copy the raw byte through.
    if (cp == 0xFFFD && n == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (!control) {
      out.append(s.substr(i, n));
    } else if (cp == U'\n') {
      out += "\\n";
    } else if (cp == U'\r') {
      out += "\\r";
    } else if (cp < 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    } else {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
    }
    i += n;
  }
  return out;
}

// ---- audit ----

namespace {
std::string joinComma(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += v[i];
  }
  return out;
}
}  // namespace

// nullopt means there is nothing to log, as for an unknown kind or event code. The user shows as
// "alice@shop", or just "alice" when the database name is empty.
std::optional<std::string> auditLine(const std::string& kind, const core::AuditEvent& e) {
  std::string who = e.DatabaseName.empty() ? e.DatabaseUser : fmt::format("{}@{}", e.DatabaseUser, e.DatabaseName);
  if (kind == "on-session-start") return fmt::format("Session started by user {}", who);
  if (kind == "on-session-end") return fmt::format("Session ended by user {}", who);
  if (kind == "on-query") return fmt::format("{}: {}", who, e.Query);
  if (kind == "on-result") {
    if (!e.Error.empty()) return fmt::format("{}: Query error: {}", who, e.Error);
    if (e.AffectedRecords == 1) return fmt::format("{}: 1 affected record", who);
    if (e.AffectedRecords > 1) return fmt::format("{}: {} affected records", who, e.AffectedRecords);
    // A result with no error and no affected records produces no line.
    return std::nullopt;
  }
  if (kind == "emit-event") {
    if (e.EventCode == "TPG00I") return fmt::format("{}: Parse: {}", who, e.Query);
    if (e.EventCode == "TPG01I") return fmt::format("{}: Bind: {}", who, joinComma(e.Parameters));
    if (e.EventCode == "TPG02I") return fmt::format("{}: Execute", who);
    if (e.EventCode == "TPG03I") return fmt::format("{}: Close", who);
    if (e.EventCode == "TPG04I")
      return fmt::format("{}: Function: {} ({})", who, e.FunctionOID, joinComma(e.FunctionArgs));
  }
  return std::nullopt;
}

// Escaping runs on the finished line, so every field in it is covered, and newlines are escaped
// too, which keeps a multi-line query on one log line.
void logAudit(const std::string& kind, const core::AuditEvent& event) {
  // Queries and user names come from visitors: keep them from steering the terminal.
  if (auto line = auditLine(kind, event)) log::Info(EscapeControls(*line, false));
}

// ---- QR code ----

Result<std::string> RenderQRCode(std::string_view text) {
  // The library needs a NUL-terminated string, which a string_view does not guarantee.
  std::string s(text);
  // Version 0 lets the library pick the smallest symbol that fits the text.
  QRcode* qr = QRcode_encodeString8bit(s.c_str(), 0, QR_ECLEVEL_M);
  if (qr == nullptr) return Failf("qrcode: {}", std::strerror(errno));
  constexpr std::string_view kDark = "\33[47m  \33[0m";
  constexpr std::string_view kLight = "\33[40m  \33[0m";
  const int w = qr->width;
  std::string out;
  // Draws the top and bottom border, one module thick; a 21-module code becomes 23 by 23 with the
  // side borders.
  auto quietRow = [&] {
    for (int x = 0; x < w + 2; ++x) out += kLight;
    out += '\n';
  };
  quietRow();
  for (int y = 0; y < w; ++y) {
    out += kLight;
    // Only the lowest bit of each byte holds the colour; the others describe the module's role,
    // hence the mask.
    for (int x = 0; x < w; ++x) out += (qr->data[y * w + x] & 1) ? kDark : kLight;
    out += kLight;
    out += '\n';
  }
  quietRow();
  QRcode_free(qr);
  return out;
}

Status WriteQRCode(std::FILE* out, std::string_view text) {
  auto q = RenderQRCode(text);
  if (!q) return Fail(q.error());
  if (std::fwrite(q->data(), 1, q->size(), out) != q->size()) return Fail("qrcode: short write");
  std::fflush(out);
  return Ok();
}

// ---- host keys ----

Result<std::vector<ssh::PublicKey>> LoadAuthorizedHostKeys(const std::vector<api::NodeHostKey>& keys) {
  std::vector<ssh::PublicKey> out;
  out.reserve(keys.size());
  for (const auto& k : keys) {
    auto pk = ssh::PublicKey::parse_authorized_key(k.Key);
    if (!pk) return Fail(pk.error().wrap("failed to parse authorized host key"));
    // Logged before the push_back, which moves the key out of pk.
    log::Debug("Host key {}/{} loaded", pk->type(), k.Algorithm);
    out.push_back(std::move(*pk));
  }
  return out;
}

// The closure owns the keys, so it can outlive the caller's list. The host appears only in the
// failure message and plays no part in the match. An empty list rejects every key.
std::function<Status(std::string_view, const ssh::PublicKey&)> CreateHostKeyCallback(std::vector<ssh::PublicKey> keys) {
  return [keys = std::move(keys)](std::string_view host, const ssh::PublicKey& presented) -> Status {
    for (const auto& k : keys) {
      if (k == presented) return Ok();  // constant-time comparison of the wire forms
    }
    return Failf("host key verification failed for host {}", host);
  };
}

}  // namespace kivo::client

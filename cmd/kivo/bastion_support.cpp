// The bastion key store and the checks on what goes into it.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "cmd/kivo/bastion.hpp"
#include "lib/ssh/keys.hpp"
#include "lib/ssh/wire.hpp"
#include "lib/text/quote.hpp"
#include "pkg/api/client.hpp"
#include "pkg/ioext/ioext.hpp"

namespace kivo::cmd::bastion {

namespace {

// Takes the code as a parameter and leaves errno alone, since getpwuid_r hands back its error as
// the return value.
Error errnoError(int err, std::string_view op, std::string_view path) {
  std::error_code ec(err, std::generic_category());
  return Error::from(ec, fmt::format("{} {}: {}", op, path, ec.message()));
}

// The parameter is unsigned so that UTF-8 bytes from 0x80 up don't turn negative and count as
// control characters; callers cast first.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

constexpr std::string_view kCertSuffix = "-cert.pub";
constexpr std::string_view kCertTypeSuffix = "-cert-v01@openssh.com";

// The result is a view into the caller's text, so it lives no longer than that text. Input made of
// blanks alone comes back empty.
std::string_view trimSpace(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The first two blank-separated fields of a key or certificate line.
bool twoFields(std::string_view line, std::string_view& type, std::string_view& b64) {
  line = trimSpace(line);
  // With the ends already trimmed, a missing blank here means the line has a single field.
  auto sp = line.find_first_of(" \t");
  if (sp == std::string_view::npos) return false;
  type = line.substr(0, sp);
  auto rest = line.substr(sp);
  // remove_prefix past the end is undefined, so min caps the npos that find_first_not_of gives
  // when it finds nothing.
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  // Without a third field the search gives npos and substr takes the whole rest. For "t  b c" the
  // rest is "b c" and b64 becomes "b".
  b64 = rest.substr(0, rest.find_first_of(" \t"));
  return !type.empty() && !b64.empty();
}

}  // namespace

// Strips the directory and the suffix independently, each if present: with dir "/k",
// "/k/ops-cert.pub" gives "ops" and "/k/-cert.pub" gives the empty login. A path outside dir keeps
// its directories.
std::string KeyStore::loginOf(std::string_view certificatePath) const {
  std::string_view s = certificatePath;
  std::string prefix = dir + "/";
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  if (s.ends_with(kCertSuffix)) s.remove_suffix(kCertSuffix.size());
  return std::string(s);
}

Result<std::vector<std::string>> KeyStore::certificates() const {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;  // nothing to list, as with a pattern that matches no file
  while (dirent* e = ::readdir(d)) {
    // This view points into the entry that a later readdir may overwrite, so the name is copied
    // into out before the loop goes on.
    std::string_view name = e->d_name;
    if (name.size() >= kCertSuffix.size() && name.ends_with(kCertSuffix)) out.push_back(dir + "/" + std::string(name));
  }
  ::closedir(d);
  // readdir promises no order; sorting gives callers a stable list.
  std::sort(out.begin(), out.end());
  return out;
}

Status writeStoreFile(const std::string& path, std::string_view data) { return ioext::WriteFileAtomic(path, data, 0600); }

// A login becomes part of a file name in the store, so '/' is outside the allowed set, and a
// leading '-' is refused because it would read as an option. The empty login passes, as do 64
// characters; 65 do not.
Status checkLoginName(std::string_view login) {
  bool ok = login.size() <= 64 && !login.starts_with('-') && login != "." && login != "..";
  for (char c : login) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                   c == '_' || c == '-';
    ok = ok && allowed;
  }
  if (!ok) return Failf("invalid login name {}", text::Quote(login));
  return Ok();
}

// Much looser than the host check in parseNodeAddress: the empty host and "a@b@c" pass, while a
// space, tab, newline or DEL is refused.
Status checkHost(std::string_view host) {
  for (char c : host) {
    if (c == ' ' || isControl(static_cast<unsigned char>(c))) return Failf("invalid host {}", text::Quote(host));
  }
  return Ok();
}

Result<std::string> currentUserName() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no size, and the fallback of 16384 bytes is used
  // then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  uid_t uid = ::getuid();
  int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return Fail(errnoError(rc, "lookup user id", std::to_string(uid)));
  // A zero return with no entry found means the user id is unknown, which is a different case from
  // a failed lookup.
  if (!found) return Failf("user: unknown userid {}", uid);
  // pw_name points into buf, so the name has to be copied out before the buffer goes away.
  return std::string(found->pw_name);
}

// Splits at '@' when there is exactly one. "a@b@c" is therefore taken whole as the host, with the
// current user as login, while "@web-1" keeps its empty login and gets no default.
Result<LoginHost> splitLoginHost(std::string_view arg) {
  auto at = arg.find('@');
  if (at != std::string_view::npos && arg.find('@', at + 1) == std::string_view::npos) {
    return LoginHost{std::string(arg.substr(0, at)), std::string(arg.substr(at + 1))};
  }
  auto user = currentUserName();
  if (!user) return Fail(user.error().wrap("Failed to get current user"));
  return LoginHost{*user, std::string(arg)};
}

Result<NodeAddress> parseNodeAddress(std::string_view address) {
  std::string a(address);
  auto missingPort = [&] { return Failf("address {}: missing port in address", a); };
  std::string host, port;
  if (a.starts_with('[')) {
    auto close = a.find(']');
    if (close == std::string::npos) return Failf("address {}: missing ']' in address", a);
    if (close + 1 >= a.size()) return missingPort();
    if (a[close + 1] != ':') return Failf("address {}: unexpected character after ']' in address", a);
    // For "[fd00::5]:2200" close is 8, so the host is the 7 characters from index 1, "fd00::5",
    // and the port starts at index 10.
    host = a.substr(1, close - 1);
    port = a.substr(close + 2);
    in6_addr v6{};
    // The parsed address is thrown away; the call serves as a syntax check. It refuses zone
    // suffixes such as "fd00::5%eth0".
    if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return Failf("address {}: invalid IPv6 host", a);
  } else {
    auto colon = a.rfind(':');
    if (colon == std::string::npos) return missingPort();
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
    // The split is at the last colon, so an unbracketed "fd00::5:22" leaves "fd00::5" as host and
    // is refused here.
    if (host.find(':') != std::string::npos) return Failf("address {}: too many colons in address", a);
    // A DNS name (letters, digits, '.', '-', '_') or an IPv4 literal, never starting with '-'.
    bool ok = !host.empty() && host.front() != '-';
    for (char c : host) {
      ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == '_');
    }
    if (!ok) return Failf("address {}: invalid host {}", a, text::Quote(host));
  }
  // Checked before std::stoi, which would accept "+22" and throw on empty or huge input. Five
  // digits reach at most 99999, which fits an int, and the range test then refuses 65536.
  bool digits = !port.empty() && port.size() <= 5 &&
                std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || std::stoi(port) < 1 || std::stoi(port) > 65535) {
    return Failf("address {}: invalid port {}", a, text::Quote(port));
  }
  return NodeAddress{host, port};
}

Result<std::string> knownHostsLine(std::string_view hostCA) {
  std::string_view key = trimSpace(hostCA);
  std::string_view type, b64;
  // An inner line break would put a second line into the known hosts text, so one key on one line
  // is required. Outer blanks are trimmed and a trailing comment is kept.
  bool ok = key.find_first_of("\r\n") == std::string_view::npos && twoFields(key, type, b64) &&
            key.starts_with(type);
  if (ok) {
    auto parsed = ssh::PublicKey::parse_authorized_key(key);
    // Comparing with the first field refuses lines with options in front: there the first field is
    // something like command="x", not the key type.
    ok = parsed && parsed->type() == type;
  }
  if (!ok) return Fail("invalid host CA key");
  return fmt::format("@cert-authority * {} host-ca\n", key);
}

// Walks the certificate blob field by field in wire order, so no read can be dropped or moved,
// even where its value is unused. The now argument is in Unix seconds.
Status checkCertificate(std::string_view certificate, std::string_view publicKeyLine, uint64_t now) {
  auto pub = ssh::PublicKey::parse_authorized_key(trimSpace(publicKeyLine));
  if (!pub) return Fail(pub.error().wrap("read the key store's public key"));
  std::string_view type, b64;
  if (!twoFields(certificate, type, b64) || !type.ends_with(kCertTypeSuffix)) {
    return Fail("not an OpenSSH certificate");
  }
  auto blob = ssh::base64_decode(b64);
  if (!blob) return Fail("not an OpenSSH certificate");
  ssh::Reader r(*blob);
  std::string_view blobType = r.string();
  (void)r.string();  // nonce
  // The type in front of the base64 is plain text that anyone can edit, so it must match the one
  // inside the blob before baseType is derived from it.
  if (!r.ok() || blobType != type) return Fail("not an OpenSSH certificate");
  // The certified key's fields follow the nonce in the key's own wire order.
  std::string_view baseType = type.substr(0, type.size() - kCertTypeSuffix.size());
  // A public key's wire form is its type string followed by the key fields. Skipping the type
  // leaves the bytes that a certificate repeats after its nonce, 36 of them for ed25519.
  ssh::Reader keyWire(pub->wire());
  (void)keyWire.string();
  std::string_view keyFields = keyWire.rest();
  // raw() also moves the reader past the key, which is what puts the serial next. The length test
  // has to come before it.
  if (baseType != pub->type() || r.remaining() < keyFields.size() || r.raw(keyFields.size()) != keyFields) {
    return Fail("certificate is not for the key store's key");
  }
  (void)r.u64();  // serial
  uint32_t certType = r.u32();
  (void)r.string();  // key id
  (void)r.string();  // principals
  (void)r.u64();     // valid after
  uint64_t validBefore = r.u64();
  // One check covers the reads since the key, so a truncated blob is refused before certType and
  // validBefore are used.
  if (!r.ok()) return Fail("not an OpenSSH certificate");
  if (certType != 1) return Fail("not a user certificate");
  // The end is exclusive: a certificate is refused from the second validBefore names. One issued
  // without an end carries the largest 64-bit value and passes.
  if (now >= validBefore) return Fail("certificate has expired");
  return Ok();
}

// Reads the public key from the store on each call. A failed read and a failed check both come
// back under "invalid certificate".
Status checkStoreCertificate(const KeyStore& store, std::string_view certificate) {
  auto pub = ioext::ReadFile(store.publicKey());
  Status st = pub ? checkCertificate(certificate, *pub, static_cast<uint64_t>(::time(nullptr)))
                  : Status(Fail(pub.error()));
  if (!st) return Fail(st.error().wrap("invalid certificate"));
  return Ok();
}

// The new certificate is checked, then written, then given to the client. An error at any step
// returns before the later ones, so a refused certificate reaches neither the file nor the client,
// and a failed write leaves the client on its old one.
Status certificateRotator::rotate() {
  auto status = Cli->Bastion.InternalClient.CertificateStatus();
  if (!status) return Fail(status.error().wrap("failed to get certificate status"));
  if (!status->RotateRequired) return Ok();
  auto rotated = Cli->Bastion.InternalClient.CertificateRotate();
  if (!rotated) return Fail(rotated.error().wrap("failed to rotate certificate"));
  if (auto st = checkStoreCertificate(Store, rotated->Certificate); !st) return st;
  if (auto st = writeStoreFile(CertificateFilename, rotated->Certificate); !st) {
    return Fail(st.error().wrap_as(fmt::format("failed to write file {}: {}", CertificateFilename, st.error().text())));
  }
  Cli->SetUserCertificate(rotated->Certificate);
  return Ok();
}

// Blocks until stop is requested, so it needs a thread of its own. The first rotation comes one
// Period after the start, and a stop during rotate() is noticed at the next wait.
void certificateRotator::BackgroundRotate(std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now() + Period;
  while (true) {
    {
      std::unique_lock lock(mu);
      // Nothing notifies cv and the predicate stays false, so the wait ends by deadline or by
      // stop; the next line tells the two apart.
      if (cv.wait_until(lock, stop, next, [] { return false; })) return;
      if (stop.stop_requested()) return;
    }
    // Counted from the previous deadline, not from now, so time spent in rotate() doesn't add up
    // as drift. After an overrun the next wait returns at once.
    next += Period;
    (void)rotate();  // a failed tick changes nothing; the next one tries again
  }
}

}  // namespace kivo::cmd::bastion

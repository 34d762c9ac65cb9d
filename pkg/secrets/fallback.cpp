/*
 * Stores a map of secrets in a file encrypted under a passphrase and reads it back. WriteFallback
 * turns the map into JSON, seals it with AES-256-GCM under a key derived by PBKDF2, and moves the
 * finished text into place from a temporary file; ReadFallback takes the same path backwards. The
 * text carries its own round count, salt and nonce, so reading needs only the passphrase. Further
 * helpers derive the file path and a passphrase from the connection settings, and delete stored
 * files singly or by age.
 */
#include "pkg/secrets/fallback.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "lib/text/json.hpp"
#include "lib/text/quote.hpp"

namespace kivo::secrets {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Takes err as an argument because clean-up calls such as close and unlink can change errno before
// the message is built.
Error errnoError(std::string_view op, const std::string& path, int err) {
  return Error::from(std::error_code(err, std::generic_category()),
                     fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Frees the OpenSSL context on every return path. p is null if the allocation failed, so it is
// tested before use. A copy would free the same context twice.
struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

// Stretches the passphrase with PBKDF2-HMAC-SHA256 to the 32 bytes AES-256 takes. The same
// passphrase, salt and rounds give the same key, which is how DecryptSecrets rebuilds it. The
// caller has to wipe the result.
Result<std::string> deriveKey(std::string_view passphrase, std::string_view salt, int rounds) {
  std::string key(32, '\0');
  if (PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), rounds,
                        EVP_sha256(), 32, reinterpret_cast<unsigned char*>(key.data())) != 1) {
    return Fail("key derivation failed");
  }
  return key;
}

// Cuts at the first n - 1 separators and leaves the rest whole: "a:b:c" with n = 2 gives "a" and
// "b:c". Fewer pieces come back when separators run out. The pieces are views, so the text behind
// s must outlive them.
std::vector<std::string_view> splitN(std::string_view s, char sep, size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    size_t i = s.find(sep);
    if (i == std::string_view::npos) break;
    out.push_back(s.substr(0, i));
    s.remove_prefix(i + 1);
  }
  out.push_back(s);
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes become one 24-bit number, read out six bits at a time: "Man" gives "TWFu". The
    // uint8_t casts keep a negative char from spreading sign bits over its neighbours.
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One byte left over gives two characters and "==", as "M" gives "TQ=="; two bytes give three
  // characters and "=".
  if (size_t rest = data.size() - i) {
    uint32_t v = uint8_t(data[i]) << 16;
    if (rest == 2) v |= uint8_t(data[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Decodes groups of four characters and accepts '=' only at the end of the text. Line breaks and
// spaces are refused, and errors name the offset of the offending byte. Empty text gives an empty
// result.
Result<std::string> Base64Decode(std::string_view text) {
  auto bad = [](size_t at) { return Failf("illegal base64 data at input byte {}", at); };
  auto value = [](char c) -> int {
    const char* p = std::strchr(kAlphabet, c);
    // strchr also finds the string's closing zero, so a zero byte has to be ruled out separately.
    return (c != '\0' && p) ? static_cast<int>(p - kAlphabet) : -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  size_t i = 0;
  for (; i < text.size(); i += 4) {
    if (text.size() - i < 4) {
      // Report the first byte that cannot start or finish a group.
      for (size_t j = i; j < text.size(); ++j) {
        if (value(text[j]) < 0) return bad(j);
      }
      // A single left-over character is reported at its own offset; two or three valid ones are
      // reported at the end of the text, where the next was expected.
      return bad(text.size() - i == 1 ? i : text.size());
    }
    int v[4];
    size_t pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      // Padding may stand only in the third or fourth place and counts as zero bits; a character
      // after it, as in "ab=c", is refused below.
      if (c == '=' && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return bad(i + j);
      v[j] = value(c);
      if (v[j] < 0) return bad(i + j);
    }
    if (pad == 1 && text[i + 2] == '=') return bad(i + 3);  // "x=y=" style
    uint32_t bits = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += static_cast<char>(bits >> 16);
    // Each '=' takes one byte off the group: "TWE=" gives two bytes and "TQ==" one.
    if (pad < 2) out += static_cast<char>((bits >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(bits & 0xff);
    // A padded group must be the last one.
    if (pad > 0 && i + 4 != text.size()) return bad(i + 4);
  }
  return out;
}

// Names the file after the first 16 bytes of a SHA-256 hash, written as 32 hex digits. The same
// folder and settings lead to the same file, and the API key does not appear in the name.
std::string FallbackFilePath(std::string_view dir, std::string_view api_addr, std::string_view api_key,
                             std::string_view project, std::string_view config) {
  std::string joined = fmt::format("{}:{}:{}:{}", api_addr, api_key, project, config);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  // The joined text contains the API key, so it is wiped once hashed.
  OPENSSL_cleanse(joined.data(), joined.size());
  std::string hex;
  for (int i = 0; i < 16; ++i) hex += fmt::format("{:02x}", digest[i]);
  return (std::filesystem::path(dir) / fmt::format(".secrets-{}.json", hex)).string();
}

// The order of the parts and the separator are part of the stored format: change either and files
// written with this passphrase no longer open.
std::string DefaultPassphrase(std::string_view api_key, std::string_view project, std::string_view config) {
  std::string p;
  p.reserve(api_key.size() + project.size() + config.size() + 2);
  p.append(api_key).append(kPassphraseSeparator).append(project).append(kPassphraseSeparator).append(config);
  return p;
}

Result<std::string> EncryptSecrets(std::string_view passphrase, std::string_view plain) {
  return EncryptSecretsRounds(passphrase, plain, kFallbackRounds);
}

Result<std::string> EncryptSecretsRounds(std::string_view passphrase, std::string_view plain, int rounds) {
  // Both are drawn anew on each call, so equal input gives different output. GCM must not use a
  // nonce twice under one key.
  std::string salt(16, '\0'), nonce(12, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), 16) != 1 ||
      RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), 12) != 1) {
    return Fail("random source failed");
  }
  auto key = deriveKey(passphrase, salt, rounds);
  if (!key) return Fail(key.error());
  CipherCtx ctx;
  // GCM output is as long as its input; the extra 16 bytes hold the tag.
  std::string sealed(plain.size() + 16, '\0');
  int len = 0, fin = 0;
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  // The order matters: choose the cipher, set the nonce length, then give key and nonce. The tag
  // can be read only after the final step, and it lands right behind the encrypted bytes.
  bool ok = ctx.p && EVP_EncryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.p, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                               reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
            EVP_EncryptUpdate(ctx.p, out, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.p, out + len, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_GET_TAG, 16, out + len + fin) == 1;
  // Wiped before ok is tested, so the failure path is covered too.
  OPENSSL_cleanse(key->data(), key->size());
  if (!ok) return Fail("cipher set-up failed");
  sealed.resize(static_cast<size_t>(len + fin) + 16);
  // The base64 alphabet used here has no '-', so DecryptSecrets can split the three fields at that
  // character.
  return fmt::format("v1:base64:{}:{}-{}-{}", rounds, Base64Encode(salt), Base64Encode(nonce), Base64Encode(sealed));
}

// Reads the envelope written by EncryptSecretsRounds. Format, version and field errors are
// reported before the slow key derivation; the nonce and tag lengths are checked after it, so
// those exits must wipe the key.
Result<std::string> DecryptSecrets(std::string_view passphrase, std::string_view envelope) {
  auto parts = splitN(envelope, ':', 4);
  if (parts.size() < 4) return Fail("invalid encrypted data format");
  if (parts[0] != "v1") return Failf("unsupported encryption version: {}", parts[0]);
  if (parts[1] != "base64") return Failf("unsupported encoding: {}", parts[1]);
  // A decimal integer above 0 that PBKDF2 can take whole; a larger count is never truncated.
  long long rounds = 0;
  {
    std::string_view r = parts[2];
    // Skips one sign, so "+5" reads as 5 while "-5" and a bare "+" are refused. An empty field
    // leaves digits false, and r[0] is then not read.
    size_t i = (!r.empty() && (r[0] == '+' || r[0] == '-')) ? 1 : 0;
    bool digits = i < r.size();
    for (size_t j = i; j < r.size(); ++j) digits = digits && r[j] >= '0' && r[j] <= '9';
    if (!digits || r[0] == '-') return Fail("invalid rounds value");
    for (size_t j = i; j < r.size(); ++j) {
      rounds = rounds * 10 + (r[j] - '0');
      // Tested after each digit, so the value stays below about 2.2e10 and cannot overflow however
      // long the field is.
      if (rounds > INT_MAX) return Fail("invalid rounds value");
    }
    if (rounds <= 0) return Fail("invalid rounds value");
  }
  std::vector<std::string_view> fields;
  {
    std::string_view rest = parts[3];
    // Splits at every '-' without a limit, so a surplus field shows up as a fourth entry and is
    // refused.
    while (true) {
      size_t i = rest.find('-');
      fields.push_back(rest.substr(0, i));
      if (i == std::string_view::npos) break;
      rest.remove_prefix(i + 1);
    }
  }
  if (fields.size() != 3) return Fail("invalid encrypted data format");
  auto salt = Base64Decode(fields[0]);
  if (!salt) return Fail(salt.error());
  auto nonce = Base64Decode(fields[1]);
  if (!nonce) return Fail(nonce.error());
  auto sealed = Base64Decode(fields[2]);
  if (!sealed) return Fail(sealed.error());
  auto key = deriveKey(passphrase, *salt, static_cast<int>(rounds));
  if (!key) return Fail(key.error());
  // The cipher call reads 12 bytes from the nonce, whatever its real length.
  if (nonce->size() != 12) {
    OPENSSL_cleanse(key->data(), key->size());
    return Fail("invalid nonce size");
  }
  // One message serves both causes, because a failed GCM tag check cannot tell them apart.
  const Error wrong("decryption failed: wrong passphrase or corrupted file");
  // Too short to hold a tag; the subtraction below would wrap around.
  if (sealed->size() < 16) {
    OPENSSL_cleanse(key->data(), key->size());
    return Fail(wrong);
  }
  size_t n = sealed->size() - 16;
  std::string plain(n, '\0');
  CipherCtx ctx;
  int len = 0, fin = 0;
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  std::string tag = sealed->substr(n);
  // DecryptUpdate writes plain text before anything is verified. Only the final step compares the
  // tag, so the output counts only if the whole chain succeeds.
  bool ok = ctx.p && EVP_DecryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.p, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key->data()),
                               reinterpret_cast<const unsigned char*>(nonce->data())) == 1 &&
            EVP_DecryptUpdate(ctx.p, out, &len, reinterpret_cast<const unsigned char*>(sealed->data()),
                              static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.p, out + len, &fin) == 1;
  OPENSSL_cleanse(key->data(), key->size());
  if (!ok) {
    // The buffer may hold unverified plain text at this point.
    OPENSSL_cleanse(plain.data(), plain.size());
    return Fail(wrong);
  }
  plain.resize(static_cast<size_t>(len + fin));
  return plain;
}

Status WriteFallback(const std::string& path, std::string_view passphrase, const SecretMap& secrets) {
  json::Json obj = json::Json::object();
  for (const auto& [k, v] : secrets) obj[k] = v;
  std::string plain = json::Marshal(obj);
  auto envelope = EncryptSecrets(passphrase, plain);
  // Wiped before the result is tested, so the JSON is cleared on failure as well.
  OPENSSL_cleanse(plain.data(), plain.size());
  if (!envelope) return Fail(envelope.error());

  std::filesystem::path target(path);
  std::filesystem::path dir = target.parent_path();
  // A bare file name has an empty parent path; the current folder is meant.
  if (dir.empty()) dir = ".";
  // Each missing folder is made owner-only.
  {
    std::filesystem::path acc;
    // Builds the path part by part: "/a/b" tries "/", "/a" and "/a/b". An existing entry is passed
    // over and keeps its mode.
    for (const auto& part : dir) {
      acc /= part;
      if (::mkdir(acc.c_str(), 0700) != 0 && errno != EEXIST) return Fail(errnoError("mkdir", acc.string(), errno));
    }
  }
  // Made in the target's own folder because rename cannot cross file systems. mkstemp fills in the
  // X's in place, so tmpl then holds the real name.
  std::string tmpl = (dir / ".fallback-XXXXXX").string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return Fail(errnoError("open", tmpl, errno));
  auto fail = [&](std::string_view op, int err) -> Status {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Fail(errnoError(op, tmpl, err));
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  std::string_view data = *envelope;
  while (!data.empty()) {
    // write may take only part of the data; the loop goes on with the remainder and retries after
    // a signal.
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  // Forces the data to disk before the rename; otherwise a crash could leave the final name on an
  // incomplete file.
  if (::fsync(fd) != 0) return fail("sync", errno);
  // Handled apart from fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return Fail(errnoError("close", tmpl, err));
  }
  // Replaces the target in one step, so a reader opens either the old file or the complete new
  // one.
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return Fail(errnoError("rename", tmpl, err));
  }
  // Syncing the folder makes the rename itself last through a crash. The new file is already in
  // place, so a failure here is not reported.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

Result<SecretMap> ReadFallback(const std::string& path, std::string_view passphrase) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(errnoError("open", path, errno));
  std::string text;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(errnoError("read", path, err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto plain = DecryptSecrets(passphrase, text);
  if (!plain) return Fail(plain.error());
  auto j = json::Unmarshal(*plain);
  // The decrypted text is wiped as soon as it is parsed, whether or not parsing succeeded.
  OPENSSL_cleanse(plain->data(), plain->size());
  if (!j) return Fail(j.error());
  if (!j->is_object()) return Fail("json: cannot unmarshal non-object into value of type map[string]string");
  SecretMap out;
  for (const auto& [k, v] : j->items()) {
    // The message names the key but leaves out the value.
    if (!v.is_string()) return Failf("json: cannot unmarshal non-string into value of key {}", text::Quote(k));
    out[k] = v.get<std::string>();
  }
  return out;
}

// The result is ignored, so removing a file that does not exist is no error.
void RemoveFallback(const std::string& path) { ::unlink(path.c_str()); }

// Returns how many entries were deleted, or would be under dry_run; a missing folder gives 0. It
// looks at neither names nor contents and does not enter subfolders, so dir should hold nothing
// else worth keeping.
Result<int> CleanFallback(const std::string& dir, std::chrono::nanoseconds max_age, bool all_files, bool dry_run) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return 0;
    return Fail(Error::from(ec, fmt::format("open {}: {}", dir, ec.message())));
  }
  auto cutoff = std::chrono::system_clock::now() - max_age;
  int count = 0;
  for (const auto& entry : it) {
    struct stat st{};
    // lstat judges a symbolic link by its own type and age, and unlink removes the link, not its
    // target. An entry that cannot be examined is skipped.
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    auto mtime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // With a max_age of 24 h, a file changed 23 h ago stays and one changed 25 h ago goes; one
    // exactly at the cutoff goes too.
    if (!all_files && mtime > cutoff) continue;
    if (dry_run) {
      ++count;
    } else if (::unlink(entry.path().c_str()) == 0) {
      // Counts real deletions only; an entry that cannot be unlinked is passed over without an
      // error.
      ++count;
    }
  }
  return count;
}

}  // namespace kivo::secrets

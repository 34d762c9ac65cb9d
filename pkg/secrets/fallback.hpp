// The encrypted local copy of a config's secrets that lets a program start while the service is
// unreachable. One line: "v1:base64:<rounds>:<salt>-<nonce>-<sealed>", AES-256-GCM under a
// PBKDF2-HMAC-SHA256 key.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "pkg/secrets/format.hpp"

namespace kivo::secrets {

inline constexpr int kFallbackRounds = 500000;
// Joins API key, project and config into the default passphrase.
inline constexpr std::string_view kPassphraseSeparator = ":";

// <dir>/.secrets-<first 32 hex digits of SHA-256("addr:key:project:config")>.json
std::string FallbackFilePath(std::string_view dir, std::string_view api_addr, std::string_view api_key,
                             std::string_view project, std::string_view config);

// The default passphrase: key, project and config joined by the separator.
std::string DefaultPassphrase(std::string_view api_key, std::string_view project, std::string_view config);

Result<std::string> EncryptSecrets(std::string_view passphrase, std::string_view plain);
// As EncryptSecrets with a chosen iteration count (tests and benchmarks).
Result<std::string> EncryptSecretsRounds(std::string_view passphrase, std::string_view plain, int rounds);
Result<std::string> DecryptSecrets(std::string_view passphrase, std::string_view envelope);

// Compact JSON of the set (keys sorted, HTML-safe), encrypted, written through a 0600 temporary
// file in the same 0700 folder, fsynced and renamed over the target.
Status WriteFallback(const std::string& path, std::string_view passphrase, const SecretMap& secrets);
Result<SecretMap> ReadFallback(const std::string& path, std::string_view passphrase);
// Deletes the file; errors are ignored.
void RemoveFallback(const std::string& path);
// Deletes (or with dry_run only counts) the non-directory entries older than max_age, or all of
// them with all_files. A missing folder counts 0.
Result<int> CleanFallback(const std::string& dir, std::chrono::nanoseconds max_age, bool all_files, bool dry_run);

// Standard base64 with padding; decoding failures read "illegal base64 data at input byte N".
std::string Base64Encode(std::string_view data);
Result<std::string> Base64Decode(std::string_view text);

}  // namespace kivo::secrets

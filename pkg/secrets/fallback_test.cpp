/*
 * Tests the encrypted local copy from the innermost layer outward: envelope text and base64 first,
 * then the file name, writing and reading files, and age-based clean-up. Envelope cases build
 * valid text with EncryptSecretsRounds at 1000 rounds and damage one part at a time, so each
 * failure can be tied to one check in DecryptSecrets. File cases work inside a fresh TempDir and
 * read the bytes on disk as well as the API's results, which shows modes, JSON form and leftovers
 * that a round trip would hide.
 */
#include "pkg/secrets/fallback.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/unprivileged.hpp"

namespace kivo::secrets {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable string
    // rather than a temporary path's c_str().
    std::string t = (fs::temp_directory_path() / "fallback-test-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Envelope, RoundTripWithFreshSaltAndNonce) {
  // The low round count keeps key derivation quick. Identical passphrase and plaintext must still
  // give different envelopes, because salt and nonce are drawn anew for each call.
  auto a = EncryptSecretsRounds("pw", "{\"A\":\"1\"}", 1000);
  auto b = EncryptSecretsRounds("pw", "{\"A\":\"1\"}", 1000);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(a->starts_with("v1:base64:1000:"));
  EXPECT_EQ(a->find('\n'), std::string::npos);
  EXPECT_EQ(*DecryptSecrets("pw", *a), "{\"A\":\"1\"}");
  EXPECT_EQ(*DecryptSecrets("pw", *b), "{\"A\":\"1\"}");
}

// A fixed envelope made with Python's cryptography (PBKDF2HMAC SHA256 1000 rounds, AESGCM) over
// "{\"K\":\"v\"}" with the passphrase "k:p:c".
TEST(Envelope, ReadsAnEnvelopeFromAnotherImplementation) {
  // The adjacent literals form one line. The sealed piece carries the 9 plaintext bytes plus GCM's
  // 16-byte tag, 25 bytes in all, hence 36 base64 characters.
  const std::string env =
      "v1:base64:1000:AAECAwQFBgcICQoLDA0ODw==-EBESExQVFhcYGRob-"
      "7nsjxz00rsx4IN3+A/BpDX6dqOVzYsQZyw==";
  auto plain = DecryptSecrets("k:p:c", env);
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(*plain, "{\"K\":\"v\"}");
}

TEST(Envelope, ChecksInOrder) {
  auto good = *EncryptSecretsRounds("pw", "x", 1000);
  // Cuts off three ':' fields and keeps the remainder whole, so parts[3] is the salt-nonce-sealed
  // body. Standard base64 uses neither ':' nor '-', which makes both kinds of cut unambiguous.
  auto parts = [&] {
    std::vector<std::string> p;
    size_t start = 0;
    for (int i = 0; i < 3; ++i) {
      size_t c = good.find(':', start);
      p.push_back(good.substr(start, c - start));
      start = c + 1;
    }
    p.push_back(good.substr(start));
    return p;
  }();
  std::string body = parts[3];
  std::string salt = body.substr(0, body.find('-'));
  std::string sealed = body.substr(body.rfind('-') + 1);
  std::string flipped = good;
  // One plaintext byte and a 16-byte tag encode to 24 characters with one '=' at the end. The
  // fifth from the end is thus a full data character: the text stays valid base64, and only
  // authentication can reject it.
  flipped[flipped.size() - 5] = flipped[flipped.size() - 5] == 'A' ? 'B' : 'A';
  // Several rows carry more than one fault to pin the order: "v2:hex:0:x" must complain about the
  // version, not the encoding or rounds. 4294968296 is 2^32 + 1000, which would pass as 1000 if
  // cut to 32 bits. The short nonce decodes to 8 bytes where 12 are needed.
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"two colons", "v1:base64:1000", "invalid encrypted data format"},
      {"empty", "", "invalid encrypted data format"},
      {"version", "v2:base64:1000:" + body, "unsupported encryption version: v2"},
      {"version before encoding", "v2:hex:0:x", "unsupported encryption version: v2"},
      {"encoding", "v1:hex:1000:" + body, "unsupported encoding: hex"},
      {"zero rounds", "v1:base64:0:" + body, "invalid rounds value"},
      {"negative rounds", "v1:base64:-5:" + body, "invalid rounds value"},
      {"word rounds", "v1:base64:abc:" + body, "invalid rounds value"},
      {"rounds beyond 2^31-1", "v1:base64:2147483648:" + body, "invalid rounds value"},
      {"rounds far beyond", "v1:base64:4294968296:" + body, "invalid rounds value"},
      {"two pieces", "v1:base64:1000:" + salt + "-" + sealed, "invalid encrypted data format"},
      {"four pieces", "v1:base64:1000:" + body + "-AAAA", "invalid encrypted data format"},
      {"bad salt", "v1:base64:1000:@@@@-AAAA-AAAA", "illegal base64 data at input byte 0"},
      {"bad nonce", "v1:base64:1000:" + salt + "-AA*A-" + sealed, "illegal base64 data at input byte 2"},
      {"short nonce", "v1:base64:1000:" + salt + "-AAAAAAAAAAA=-" + sealed, "invalid nonce size"},
      {"flipped ciphertext", flipped, "decryption failed: wrong passphrase or corrupted file"},
  };
  for (const auto& c : cases) {
    auto got = DecryptSecrets("pw", c.text);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.want) << c.name;
  }
  // GCM reports only that the tag doesn't match, so a wrong passphrase and a damaged file share
  // one message.
  auto wrong = DecryptSecrets("pw2", good);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "decryption failed: wrong passphrase or corrupted file");
  // Extra ':' stay in the fourth part; a salt of any length is accepted.
  EXPECT_TRUE(DecryptSecrets("pw", "v1:base64:1000:" + body));
}

TEST(Base64, RoundTripAndErrors) {
  // Lengths 0 to 6 go through each padding case twice or more. The last text needs its explicit
  // length 3, since it starts with a NUL byte.
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)}) {
    EXPECT_EQ(*Base64Decode(Base64Encode(s)), s) << s;
  }
  EXPECT_EQ(Base64Encode("foob"), "Zm9vYg==");
  // Offsets are zero-based: the space in "Zm 9" is at 2, and text after finished padding in
  // "Zg==Zg==" fails at 4. For input that stops early, "Zm9" reports 3 and "Zm9vY" reports 4.
  struct Case {
    std::string in;
    int at;
  } bad[] = {{"Zm9", 3}, {"Zm9vY", 4}, {"Zg=a", 3}, {"Zg==Zg==", 4}, {"Z===", 1}, {"Zm 9", 2}};
  for (const auto& c : bad) {
    auto got = Base64Decode(c.in);
    ASSERT_FALSE(got) << c.in;
    EXPECT_EQ(got.error().text(), "illegal base64 data at input byte " + std::to_string(c.at)) << c.in;
  }
}

TEST(FallbackFilePath, DigestOfTheFourTexts) {
  auto p = FallbackFilePath("/d", "http://a", "k1", "p", "c");
  EXPECT_EQ(p, "/d/.secrets-21835983a5cf3fb9c7576b41248d3753.json");  // sha256 of "http://a:k1:p:c", first 16 bytes
  // The key is part of the digest, so another key leads to another file, yet its text must not
  // show in the name.
  EXPECT_NE(p, FallbackFilePath("/d", "http://a", "k2", "p", "c"));
  EXPECT_EQ(p.find("k1"), std::string::npos);
  EXPECT_EQ(DefaultPassphrase("k", "p", "c"), "k:p:c");
}

TEST(WriteFallback, AtomicOwnerOnlyFileInOwnerOnlyFolders) {
  TempDir t;
  // Neither "a" nor "b" exists yet, so the write has to create both, and both must come out as
  // 0700.
  auto path = (t.path / "a" / "b" / "f.json").string();
  ASSERT_TRUE(WriteFallback(path, "pw", {{"B", "2"}, {"A", "<1>"}}));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((t.path / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((t.path / "a" / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Checks the stored JSON itself: A precedes B although B was given first, and '<' and '>' are
  // escaped. Reading must undo those escapes.
  EXPECT_EQ(*DecryptSecrets("pw", slurp(path)), "{\"A\":\"\\u003c1\\u003e\",\"B\":\"2\"}");
  auto back = ReadFallback(path, "pw");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (SecretMap{{"A", "<1>"}, {"B", "2"}}));
  // Only the target is left in the folder.
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(t.path / "a" / "b")) ++n;
  EXPECT_EQ(n, 1);
}

TEST(WriteFallback, FailureLeavesTheEarlierFile) {
  TempDir t;
  auto path = (t.path / "f.json").string();
  ASSERT_TRUE(WriteFallback(path, "pw", {{"A", "1"}}));
  std::string before = slurp(path);
  ::chmod(t.path.c_str(), 0500);
  // The 0500 folder refuses new entries, which stops the temporary file. Mode bits don't hold back
  // root, so the attempt goes through unprivileged::Run and reports its outcome as text. The
  // folder gets its write bit back afterwards so that TempDir can empty it.
  std::string got = kivo::unprivileged::Run(t.path, [&]() -> std::string {
    auto s = WriteFallback(path, "pw", {{"A", "2"}});
    return s ? "written" : "refused";
  });
  ::chmod(t.path.c_str(), 0700);
  EXPECT_EQ(got, "refused");
  // Comparing raw bytes is stricter than comparing secrets: a rewrite of the same set would differ
  // through its fresh salt.
  EXPECT_EQ(slurp(path), before);
  EXPECT_EQ(*ReadFallback(path, "pw"), (SecretMap{{"A", "1"}}));
}

TEST(ReadFallback, ErrorsPassThrough) {
  TempDir t;
  EXPECT_FALSE(ReadFallback((t.path / "none").string(), "pw"));
  auto path = t.path / "f";
  // "[1]" decrypts correctly but is not a JSON object, so this failure comes from the step after
  // decryption.
  std::ofstream(path) << *EncryptSecretsRounds("pw", "[1]", 1000);
  EXPECT_FALSE(ReadFallback(path.string(), "pw"));
  RemoveFallback(path.string());
  EXPECT_FALSE(fs::exists(path));
  RemoveFallback(path.string());  // a missing file is fine
}

TEST(CleanFallback, AgeAllFilesDryRunAndFolders) {
  TempDir t;
  EXPECT_EQ(*CleanFallback((t.path / "missing").string(), std::chrono::hours(336), false, false), 0);
  auto old_file = t.path / "old";
  auto new_file = t.path / "new";
  std::ofstream(old_file) << "x";
  std::ofstream(new_file) << "x";
  fs::create_directory(t.path / "sub");
  std::ofstream(t.path / "sub" / "inner") << "x";
  // utime sets access and modification time together, in whole seconds.
  auto set_age = [](const fs::path& p, std::chrono::hours age) {
    auto when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - age);
    struct utimbuf u{when, when};
    ::utime(p.c_str(), &u);
  };
  set_age(old_file, std::chrono::hours(24 * 15));
  set_age(new_file, std::chrono::hours(24));
  // Has to follow the creation of "inner", since adding an entry renews the folder's modification
  // time.
  set_age(t.path / "sub", std::chrono::hours(24 * 30));
  // The limit is 336 hours, or 14 days: "old" at 15 days counts, "new" at one day doesn't, and
  // "sub" at 30 days is skipped as a directory. The dry run must give the same count as the real
  // run after it.
  EXPECT_EQ(*CleanFallback(t.path.string(), std::chrono::hours(336), false, true), 1);
  EXPECT_TRUE(fs::exists(old_file));
  EXPECT_EQ(*CleanFallback(t.path.string(), std::chrono::hours(336), false, false), 1);
  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_TRUE(fs::exists(new_file));
  // With all_files the one-day-old file goes too. The count is 1 because "old" is already gone and
  // "sub" with its content is left alone.
  EXPECT_EQ(*CleanFallback(t.path.string(), std::chrono::hours(336), true, false), 1);
  EXPECT_FALSE(fs::exists(new_file));
  EXPECT_TRUE(fs::exists(t.path / "sub" / "inner"));
}

}  // namespace
}  // namespace kivo::secrets

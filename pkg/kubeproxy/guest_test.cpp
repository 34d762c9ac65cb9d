/*
 * Exercises guest token issue and validation, base64url coding, random token generation and the
 * guest kubeconfig through the public interface. Tokens come either from Issue, which picks its
 * own claims, or from SignForTest, which signs whatever header and claims a case needs. Validate
 * remembers decoded claims per thread, and one test polls a single token past its expiry to cover
 * that. Token dates are whole seconds of the system clock, so checks that depend on elapsed time
 * leave some slack.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <set>
#include <thread>

#include "lib/text/json.hpp"
#include "pkg/kubeproxy/kubeproxy.hpp"

namespace kivo::kubeproxy {
namespace {

using namespace std::chrono_literals;

// Rounds down to whole seconds, as Issue does for iat, so the two can be compared directly.
int64_t nowSec() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Reads the segment between the two dots without checking the signature. For "ab.cd.ef" the dots
// are at 2 and 5, so two characters are taken from index 3. Both results are dereferenced
// unchecked, so the token must already be well formed.
json::Json claimsOf(const std::string& token) {
  auto first = token.find('.');
  auto second = token.find('.', first + 1);
  auto c = Base64URLDecode(token.substr(first + 1, second - first - 1));
  return *json::Unmarshal(*c);
}

TEST(GuestTokens, IssueAndValidate) {
  auto g = GuestTokens::New();
  ASSERT_TRUE(g);
  // A ttl of zero means no expiry: the exp claim is left out and Expiry keeps its zero value.
  auto forever = g->Issue(0ns);
  ASSERT_TRUE(forever);
  EXPECT_TRUE(forever->Expiry.IsZero());
  EXPECT_TRUE(g->Validate(forever->Token)) << g->Validate(forever->Token).error().text();
  auto c = claimsOf(forever->Token);
  // Comparing the whole text proves that no exp claim slipped in and that sub comes before iat.
  // The iat value is taken from the token itself because the clock reading cannot be known
  // beforehand.
  EXPECT_EQ(c.dump(), R"({"sub":"kivo-kubernetes-guest","iat":)" + std::to_string(c["iat"].get<int64_t>()) + "}");
  EXPECT_LE(std::abs(c["iat"].get<int64_t>() - nowSec()), 2);

  auto hour = g->Issue(1h);
  ASSERT_TRUE(hour);
  auto hc = claimsOf(hour->Token);
  // Both claims come from one clock reading and the ttl is whole seconds, so rounding drops the
  // same fraction from each and the difference is exact.
  EXPECT_EQ(hc["exp"].get<int64_t>() - hc["iat"].get<int64_t>(), 3600);
  auto left = hour->Expiry.Sub(text::Time::Now());
  EXPECT_GT(left, 3590s);
  EXPECT_LE(left, 3600s);
  EXPECT_TRUE(g->Validate(hour->Token));
  // The exact header text matters: Validate skips header parsing when the encoded segment equals
  // its own.
  auto header = Base64URLDecode(hour->Token.substr(0, hour->Token.find('.')));
  EXPECT_EQ(*header, R"({"alg":"HS256","typ":"JWT"})");
}

TEST(GuestTokens, Refusals) {
  // Two fixed keys of equal length, so a token from the other signer is well formed and fails on
  // its signature alone.
  GuestTokens g(std::string(32, 'k'));
  GuestTokens other(std::string(32, 'o'));
  int64_t now = nowSec();
  std::string hs256 = R"({"alg":"HS256","typ":"JWT"})";
  std::string valid = g.SignForTest(hs256, R"({"sub":"kivo-kubernetes-guest","iat":1})", "HS256");
  ASSERT_TRUE(g.Validate(valid));

  // A changed early character of the signature breaks it (the last one may only flip unused bits).
  std::string flipped = valid;
  auto sigStart = flipped.rfind('.') + 1;
  // The first character holds the top six bits of the first byte. A is 0 and B is 1, so turning A
  // into B adds 4 to that byte.
  flipped[sigStart] = flipped[sigStart] == 'A' ? 'B' : 'A';
  // Claims changed after signing.
  std::string changed = valid.substr(0, valid.find('.') + 1) +
                        Base64URLEncode(R"({"sub":"kivo-kubernetes-guest","iat":2})") + valid.substr(valid.rfind('.'));
  // The trailing dot supplies an empty third segment, so the token passes the segment count and is
  // refused for its method.
  std::string none = Base64URLEncode(R"({"alg":"none","typ":"JWT"})") + "." +
                     Base64URLEncode(R"({"sub":"kivo-kubernetes-guest"})") + ".";
  // The flag separates refusals that must carry AccessExpired from the others. Four appended
  // characters make a 47-character signature of 35 bytes whose first 32 are still right, so that
  // case depends on the size check.
  struct Case {
    std::string name, token;
    bool expired;
  } cases[] = {
      {"other key", other.SignForTest(hs256, R"({"iat":1})", "HS256"), false},
      {"HS512 same key", g.SignForTest(R"({"alg":"HS512","typ":"JWT"})", R"({"iat":1})", "HS512"), false},
      {"alg none", none, false},
      {"flipped signature", flipped, false},
      {"signature with bytes appended", valid + "AAAA", false},
      {"truncated signature", valid.substr(0, valid.size() - 4), false},
      {"changed claims", changed, false},
      {"two parts", valid.substr(0, valid.rfind('.')), false},
      {"garbage", "abc", false},
      {"not yet valid", g.SignForTest(hs256, R"({"nbf":)" + std::to_string(now + 100) + "}", "HS256"), false},
      {"exp not a number", g.SignForTest(hs256, R"({"exp":"soon"})", "HS256"), false},
      {"expired", g.SignForTest(hs256, R"({"exp":)" + std::to_string(now - 1) + "}", "HS256"), true},
      {"expires now", g.SignForTest(hs256, R"({"exp":)" + std::to_string(now) + "}", "HS256"), true},
  };
  for (const auto& c : cases) {
    auto st = g.Validate(c.token);
    ASSERT_FALSE(st) << c.name;
    // Expiry is exclusive: Validate requires now < exp, so a token whose exp is the current second
    // counts as expired.
    EXPECT_EQ(IsAccessExpired(st.error()), c.expired) << c.name << ": " << st.error().text();
    if (c.expired) {
      EXPECT_EQ(st.error().text(), "access has expired");
    }
  }
  // An expired token with a bad signature is a bad token, not an expired one.
  auto expiredForeign = other.SignForTest(hs256, R"({"exp":1})", "HS256");
  // The signature is compared before the claims are read, so the long past exp of 1 plays no part
  // in the answer.
  EXPECT_FALSE(IsAccessExpired(g.Validate(expiredForeign).error()));
  EXPECT_TRUE(g.Validate(g.SignForTest(hs256, R"({"exp":)" + std::to_string(now + 100) + "}", "HS256")));
}

// Signatures are HMAC-SHA256 as another implementation computes it, for keys shorter than,
// as long as, and longer than the hash's block.
TEST(GuestTokens, SignatureIsHS256) {
  const std::string header = R"({"alg":"HS256","typ":"JWT"})", claims = R"({"iat":1})";
  // The block is 64 bytes: keys up to that length are padded with zeros, while 65 and 200 are
  // hashed first. 63, 64 and 65 pin the boundary.
  for (std::size_t keyLen : {0, 1, 32, 63, 64, 65, 200}) {
    std::string key(keyLen, '\0');
    for (std::size_t i = 0; i < keyLen; ++i) key[i] = static_cast<char>(i * 7 + 1);
    const std::string token = GuestTokens(key).SignForTest(header, claims, "HS256");
    // The signed input is the header, a dot and the claims, without the second dot.
    const std::string input = token.substr(0, token.rfind('.'));
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(input.data()),
         input.size(), mac, &len);
    EXPECT_EQ(token.substr(token.rfind('.') + 1), Base64URLEncode(std::string(reinterpret_cast<char*>(mac), len)))
        << "key of " << keyLen << " bytes";
  }
}

// A guest sends one token with every request; what is remembered of it between requests must not
// outlive its expiry.
TEST(GuestTokens, SameTokenExpiresWhileInUse) {
  GuestTokens g(std::string(32, 'k'));
  // With the current second rounded down, the token lives between one and two seconds, which
  // leaves time for the first check to pass.
  const std::string token =
      g.SignForTest(R"({"alg":"HS256","typ":"JWT"})", R"({"exp":)" + std::to_string(nowSec() + 2) + "}", "HS256");
  ASSERT_TRUE(g.Validate(token));
  Status last = g.Validate(token);
  // A steady clock bounds the wait even if the system clock is adjusted during the test.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (last && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(20ms);
    last = g.Validate(token);
  }
  ASSERT_FALSE(last) << "still valid long after its expiry";
  EXPECT_TRUE(IsAccessExpired(last.error())) << last.error().text();
}

TEST(GuestTokens, Base64URLRoundTrip) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "\xff\xfe\xfd\x00\x01"}) {
    auto d = Base64URLDecode(Base64URLEncode(s));
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, s);
  }
  // The 16 bits split into 62, 63 and a last four padded to 60, giving '-', '_' and '8'. This
  // covers both characters that differ from standard base64.
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
  EXPECT_FALSE(Base64URLDecode("ab=="));
  // One character carries only six bits, too few for a byte.
  EXPECT_FALSE(Base64URLDecode("a"));
  EXPECT_FALSE(Base64URLDecode("-_9"));  // non-zero spare bits
}

TEST(GenerateGuestToken, HexAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto t = GenerateGuestToken();
    ASSERT_TRUE(t);
    // 24 random bytes become two hex digits each.
    ASSERT_EQ(t->size(), 48u);
    EXPECT_EQ(t->find_first_not_of("0123456789abcdef"), std::string::npos) << *t;
    seen.insert(*t);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(GuestConfig, Render) {
  GuestConfig c{.Server = "https://abc.example.test", .Token = "tok.en.sig", .Namespace = "", .ContextName = ""};
  auto y = c.Render();
  ASSERT_TRUE(y);
  // The whole text is compared, which pins key order and indentation as well as the fallbacks for
  // an empty namespace and context name.
  EXPECT_EQ(*y,
            "apiVersion: v1\n"
            "clusters:\n"
            "  - cluster:\n"
            "      server: https://abc.example.test\n"
            "    name: kivo\n"
            "contexts:\n"
            "  - context:\n"
            "      cluster: kivo\n"
            "      namespace: default\n"
            "      user: kivo\n"
            "    name: kivo\n"
            "current-context: kivo\n"
            "kind: Config\n"
            "users:\n"
            "  - name: kivo\n"
            "    user:\n"
            "      token: tok.en.sig\n");
  GuestConfig d{.Server = "https://h", .Token = "t", .Namespace = "shop", .ContextName = "kivo-staging"};
  auto z = d.Render();
  ASSERT_TRUE(z);
  EXPECT_NE(z->find("      namespace: shop\n"), std::string::npos);
  EXPECT_NE(z->find("current-context: kivo-staging\n"), std::string::npos);
}

}  // namespace
}  // namespace kivo::kubeproxy

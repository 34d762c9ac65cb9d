#include "pkg/webhookvalidator/webhookvalidator.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace kivo::webhookvalidator {
namespace {

// HMAC-SHA256 hex digits of `body` as the openssl command line computes them.
std::string OpensslHmac(const std::string& secret, const std::string& body) {
  auto path = std::filesystem::temp_directory_path() / ("webhook_body_" + std::to_string(::getpid()));
  {
    std::ofstream f(path, std::ios::binary);
    f.write(body.data(), static_cast<std::streamsize>(body.size()));
  }
  std::string quoted = "'";
  for (char c : secret) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  std::string cmd = "openssl dgst -sha256 -hmac " + quoted + " -r " + path.string();
  FILE* p = ::popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  char buf[256] = {};
  std::string out;
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) ::pclose(p);
  std::filesystem::remove(path);
  out = out.substr(0, out.find(' '));  // "-r" prints "<hex> *<file>"
  EXPECT_EQ(out.size(), 64u) << cmd;
  return out;
}

// A body handed out a few bytes at a time, as a network body would be.
class TrickleBody : public http::Body {
 public:
  explicit TrickleBody(std::string d) : data_(std::move(d)) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    std::size_t n = std::min({buf.size(), data_.size() - pos_, std::size_t{7}});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

class FailingBody : public http::Body {
 public:
  Result<std::size_t> Read(std::span<char>) override { return Fail("connection reset"); }
};

std::string Rest(http::Request& r) { return *http::ReadAll(*r.body); }

TEST(ParseProvider, Table) {
  for (auto [in, want] : std::vector<std::pair<const char*, const char*>>{
           {"github", "github"}, {"GitHub", "github"}, {"GITLAB", "gitlab"}, {"sentry", "sentry"}}) {
    auto p = ParseProvider(in);
    ASSERT_TRUE(p.has_value()) << in;
    EXPECT_EQ(*p, want);
  }
  for (const char* bad : {"", "bitbucket", " github", "github "}) {
    auto p = ParseProvider(bad);
    ASSERT_FALSE(p.has_value()) << bad;
    EXPECT_EQ(p.error().text(), "unknown provider");
  }
}

TEST(ConstantTimeEqual, Table) {
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "Abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abcd"));
  EXPECT_FALSE(constantTimeEqual("", "a"));
  EXPECT_FALSE(constantTimeEqual(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
}

TEST(WebhookValidator, SignaturesFromOpenssl) {
  const std::string secret = "It's a Secret to Everybody";
  const std::string body = "{\"action\":\"opened\",\"number\":1}\n";
  const std::string hex = OpensslHmac(secret, body);
  ASSERT_EQ(hex.size(), 64u);
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upper, hex);

  struct Case {
    const char* provider;
    const char* header;
    std::string value;
    bool want;
  };
  const Case cases[] = {
      {"github", "X-Hub-Signature-256", "sha256=" + hex, true},
      {"GitHub", "x-hub-signature-256", "sha256=" + hex, true},
      {"github", "X-Hub-Signature-256", "SHA256=" + hex, false},
      {"github", "X-Hub-Signature-256", "sha256=" + upper, false},
      {"github", "X-Hub-Signature-256", hex, false},
      {"github", "X-Hub-Signature-256", "", false},
      {"github", "Sentry-Hook-Signature", hex, false},
      {"sentry", "Sentry-Hook-Signature", hex, true},
      {"sentry", "Sentry-Hook-Signature", "sha256=" + hex, false},
      {"sentry", "Sentry-Hook-Signature", hex.substr(0, 63), false},
      {"gitlab", "X-Gitlab-Token", secret, true},
      {"gitlab", "x-gitlab-token", secret, true},
      {"gitlab", "X-Gitlab-Token", secret + "x", false},
      {"gitlab", "X-Gitlab-Token", "", false},
      {"gitlab", "X-Hub-Signature-256", secret, false},
      {"bitbucket", "X-Hub-Signature-256", "sha256=" + hex, false},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.body = std::make_shared<TrickleBody>(body);
    r.header.Set(c.header, c.value);
    EXPECT_EQ(New(c.provider, secret).IsValid(r), c.want) << c.provider << " " << c.header << " " << c.value;
    EXPECT_EQ(Rest(r), body) << "the next reader sees the whole body";
  }
}

TEST(WebhookValidator, BodySizeLimit) {
  const std::string secret = "s3cret";
  std::string body(kMaxBody, 'a');
  body[12345] = 'z';
  {
    const std::string hex = OpensslHmac(secret, body);
    http::Request r;
    r.body = http::StringBody(body);
    r.header.Set("X-Hub-Signature-256", "sha256=" + hex);
    EXPECT_TRUE(New("github", secret).IsValid(r)) << "exactly 25 MiB takes part";
    EXPECT_EQ(Rest(r), body);
  }
  body.push_back('b');
  {
    const std::string hex = OpensslHmac(secret, body);
    http::Request r;
    r.body = http::StringBody(body);
    r.header.Set("Sentry-Hook-Signature", hex);
    EXPECT_FALSE(New("sentry", secret).IsValid(r)) << "one byte more is invalid";
  }
}

TEST(WebhookValidator, NoBodyAndBrokenBody) {
  const std::string secret = "k";
  const std::string empty_hex = OpensslHmac(secret, "");
  http::Request none;
  none.body = nullptr;
  none.header.Set("Sentry-Hook-Signature", empty_hex);
  EXPECT_TRUE(New("sentry", secret).IsValid(none));

  http::Request broken;
  broken.body = std::make_shared<FailingBody>();
  broken.header.Set("Sentry-Hook-Signature", empty_hex);
  EXPECT_FALSE(New("sentry", secret).IsValid(broken));

  // An empty signature is refused before the body is read.
  http::Request unread;
  unread.body = http::StringBody("payload");
  unread.header.Set("X-Hub-Signature-256", "");
  auto before = unread.body;
  EXPECT_FALSE(New("github", secret).IsValid(unread));
  EXPECT_EQ(unread.body, before);
  EXPECT_EQ(Rest(unread), "payload");
}

}  // namespace
}  // namespace kivo::webhookvalidator

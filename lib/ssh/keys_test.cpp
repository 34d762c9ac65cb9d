#include "lib/ssh/keys.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "lib/ssh/error.hpp"
#include "lib/ssh/testing.hpp"
#include "lib/ssh/wire.hpp"

namespace kivo::ssh {
namespace {

std::string run_cmd(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

struct KeyGen {
  const char* type;      // our type name
  const char* keygen;    // ssh-keygen arguments
  const char* pem_cmd;   // openssl command writing a PEM key to stdout
  const char* pem_kind;  // the PEM label that command writes
};

const KeyGen kKeys[] = {
    {"ssh-ed25519", "-t ed25519", "openssl genpkey -algorithm ed25519", "PRIVATE KEY"},
    {"ecdsa-sha2-nistp256", "-t ecdsa -b 256", "openssl ecparam -genkey -name prime256v1 -noout", "EC PRIVATE KEY"},
    {"ecdsa-sha2-nistp384", "-t ecdsa -b 384", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384",
     "PRIVATE KEY"},
    {"ecdsa-sha2-nistp521", "-t ecdsa -b 521", "openssl ecparam -genkey -name secp521r1 -noout", "EC PRIVATE KEY"},
    {"ssh-rsa", "-t rsa -b 2048", "openssl genrsa -traditional 2048 2>/dev/null", "RSA PRIVATE KEY"},
};

class Keys : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::make_temp_dir(); }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string dir_;
};

// OpenSSH-written private keys load, match their .pub line and fingerprint, and the key we write
// back in OpenSSH format is read by ssh-keygen to the same public key.
TEST_F(Keys, OpenSshFilesRoundTripThroughSshKeygen) {
  for (auto& k : kKeys) {
    SCOPED_TRACE(k.type);
    std::string path = dir_ + "/id";
    std::remove(path.c_str());
    ASSERT_EQ(std::system(("ssh-keygen -q -N '' " + std::string(k.keygen) + " -C me@host -f " + path).c_str()), 0);
    auto priv = PrivateKey::parse(testing::read_file(path));
    ASSERT_TRUE(priv) << priv.error().text();
    auto pub = PublicKey::parse_authorized_key(testing::read_file(path + ".pub"));
    ASSERT_TRUE(pub) << pub.error().text();
    EXPECT_EQ(pub->type(), k.type);
    EXPECT_EQ(pub->comment(), "me@host");
    EXPECT_TRUE(priv->public_key() == *pub);
    std::string fp = run_cmd("ssh-keygen -E sha256 -lf " + path + ".pub");
    EXPECT_NE(fp.find(pub->fingerprint()), std::string::npos) << fp << " vs " << pub->fingerprint();

    std::string ours = dir_ + "/ours";
    testing::write_file(ours, priv->to_openssh("written"), 0600);
    std::string derived = run_cmd("ssh-keygen -y -f " + ours);
    auto again = PublicKey::parse_authorized_key(derived);
    ASSERT_TRUE(again) << derived;
    EXPECT_TRUE(*again == *pub);
    auto reparsed = PrivateKey::parse(testing::read_file(ours));
    ASSERT_TRUE(reparsed) << reparsed.error().text();
    EXPECT_TRUE(reparsed->public_key() == *pub);
  }
}

TEST_F(Keys, PemFormsLoadAndSignVerifies) {
  for (auto& k : kKeys) {
    SCOPED_TRACE(k.type);
    std::string pem = run_cmd(k.pem_cmd);
    ASSERT_NE(pem.find(std::string("BEGIN ") + k.pem_kind), std::string::npos) << pem;
    auto priv = PrivateKey::parse(pem);
    ASSERT_TRUE(priv) << priv.error().text();
    EXPECT_EQ(priv->public_key().type(), k.type);
    std::vector<std::string> algs = {k.type};
    if (std::string(k.type) == "ssh-rsa") algs = {"rsa-sha2-256", "rsa-sha2-512"};
    for (auto& alg : algs) {
      auto sig = priv->sign("exchange hash", alg);
      ASSERT_TRUE(sig) << sig.error().text();
      Reader r(*sig);
      EXPECT_EQ(r.string(), alg);
      EXPECT_TRUE(priv->public_key().verify("exchange hash", *sig));
      EXPECT_FALSE(priv->public_key().verify("exchange hasH", *sig));
    }
    // The wire form parses back to an equal key.
    auto w = PublicKey::from_wire(priv->public_key().wire());
    ASSERT_TRUE(w);
    EXPECT_TRUE(*w == priv->public_key());
  }
}

TEST(KeyParsing, AuthorizedKeyLines) {
  auto k = PrivateKey::generate("ssh-ed25519");
  ASSERT_TRUE(k);
  std::string line = k->public_key().authorized_key();
  struct Row {
    std::string text;
    bool ok;
    std::string comment;
  };
  const Row rows[] = {
      {line, true, ""},
      {line + " user@host", true, "user@host"},
      {"  " + line + "   two words \n", true, "two words"},
      {"no-pty,command=\"echo a b\" " + line + " c", true, "c"},
      {"", false, ""},
      {"# " + line, false, ""},
      {"ssh-ed25519", false, ""},
      {"ssh-ed25519 !!!notbase64", false, ""},
      {"ssh-rsa " + line.substr(12), false, ""},  // type differs from the blob's
      {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA==", false, ""},  // truncated blob
  };
  for (auto& r : rows) {
    auto p = PublicKey::parse_authorized_key(r.text);
    EXPECT_EQ(bool(p), r.ok) << r.text;
    if (p && r.ok) {
      EXPECT_TRUE(*p == k->public_key());
      EXPECT_EQ(p->comment(), r.comment);
    }
  }
}

TEST(KeyParsing, DifferentKeysAreNotEqualAndWireIsByteExact) {
  auto a = PrivateKey::generate("ssh-ed25519");
  auto b = PrivateKey::generate("ssh-ed25519");
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->public_key() == b->public_key());
  std::string w = a->public_key().wire();
  EXPECT_FALSE(PublicKey::from_wire(w + "x"));  // trailing bytes are not the same key
  for (size_t n = 0; n < w.size(); ++n) EXPECT_FALSE(PublicKey::from_wire(w.substr(0, n))) << n;
}

TEST(KeyParsing, EncryptedAndGarbageAreRefused) {
  EXPECT_FALSE(PrivateKey::parse("not a key"));
  EXPECT_FALSE(PrivateKey::parse("-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n"));
  auto dir = testing::make_temp_dir();
  ASSERT_EQ(std::system(("ssh-keygen -q -N secret -t ed25519 -f " + dir + "/enc").c_str()), 0);
  auto r = PrivateKey::parse(testing::read_file(dir + "/enc"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_code(Errc::unsupported));
  std::system(("rm -rf " + dir).c_str());
}

TEST(Base64, RoundTrip) {
  for (std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    auto d = base64_decode(base64_encode(s));
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, s);
  }
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode("fo", false), "Zm8");
}

}  // namespace
}  // namespace kivo::ssh

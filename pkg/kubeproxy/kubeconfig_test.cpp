/*
 * Checks how a kubeconfig is parsed, resolved to one context and found on disk. Most tests glue
 * YAML fragments together with doc(), hand the text to the parser through resolve() and compare
 * the resulting Context or the exact error text. The path test goes through LoadKubeConfig instead
 * and works on real files, so it changes HOME and KUBECONFIG under guards that put them back.
 * Certificates and keys come from testdata/, looked up from the working directory, so the binary
 * has to run in the package's own directory.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/httputil/base64.hpp"
#include "pkg/kubeproxy/kubeproxy.hpp"

namespace kivo::kubeproxy {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, not an error, because the stream state is
// not checked.
std::string slurp(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The documents here claim to live at /x/config, so fixture files are named absolutely and do not
// depend on how a relative name would be looked up.
std::string absData(const std::string& name) { return fs::absolute("testdata/" + name).string(); }

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kubeconfig_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(dir_); }
  // The name may hold a subdirectory, but that directory must exist already, as ofstream creates
  // none. The temporary stream closes at the end of its statement, so the text is on disk before
  // the path is returned.
  std::string Write(const std::string& name, const std::string& text) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p) << text;
    return p;
  }
  const std::string& Path() const { return dir_; }

 private:
  std::string dir_;
};

class EnvGuard {
 public:
  // Keeps the pointer to the name, so the name must outlive the guard; the callers pass literals.
  // The value is copied, since a later setenv may overwrite what getenv returned.
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  // Empty optional means the variable was not set, which differs from set to an empty string; the
  // destructor unsets it in the first case and writes the value back in the second.
  std::optional<std::string> old_;
};

// Fragments are block list items starting in the first column and ending in a newline; an empty
// one leaves its key without a value. The current context is pasted in raw, so passing two quote
// characters yields an empty YAML string.
std::string doc(const std::string& clusters, const std::string& users, const std::string& contexts,
                const std::string& current = "main") {
  return "apiVersion: v1\nkind: Config\ncurrent-context: " + current + "\nclusters:\n" + clusters + "users:\n" + users +
         "contexts:\n" + contexts;
}

const std::string kCluster = "- name: c1\n  cluster:\n    server: https://10.0.0.1:6443/\n";
// Refers to user u1 even in documents that define no users, which is how the anonymous case
// arises.
const std::string kContext = "- name: main\n  context:\n    cluster: c1\n    user: u1\n    namespace: shop\n";

// Parse and resolve failures come back through the same Result, so a caller sees whichever happens
// first. An empty ctx selects the document's current-context.
Result<Context> resolve(const std::string& text, std::string_view ctx = "") {
  auto kc = ParseKubeConfig(text, "/x/config");
  if (!kc) return Fail(kc.error());
  return kc->Resolve(ctx);
}

// Each case breaks one thing and expects the whole message. "hello" shows the split between
// reading and parsing an authority: it is valid base64, so reading succeeds, but it holds no
// certificate, so the message says "parse" instead of "read".
TEST(KubeConfig, ResolveErrors) {
  std::string ca = slurp("testdata/ca.pem");
  struct Case {
    std::string name, text, ctx, err;
  } cases[] = {
      {"no current context", doc(kCluster, "", kContext, "\"\""), "",
       "no context given and kubeconfig has no current-context"},
      {"unknown context", doc(kCluster, "", kContext), "other", "context \"other\" not found in kubeconfig"},
      {"undefined cluster", doc("", "", kContext), "", "cluster \"c1\" referenced by the context is not defined in kubeconfig"},
      {"no server", doc("- name: c1\n  cluster: {}\n", "", kContext), "", "cluster \"c1\" has no server address"},
      {"ca not base64",
       doc("- name: c1\n  cluster:\n    server: https://h\n    certificate-authority-data: '!!!'\n", "", kContext), "",
       "failed to read certificate authority of cluster \"c1\": illegal base64 data"},
      {"ca without certificate",
       doc("- name: c1\n  cluster:\n    server: https://h\n    certificate-authority-data: " +
               httputil::Base64Encode("hello") + "\n",
           "", kContext),
       "", "failed to parse certificate authority of cluster \"c1\""},
      {"ca file missing",
       doc("- name: c1\n  cluster:\n    server: https://h\n    certificate-authority: /nonexistent/ca.pem\n", "", kContext),
       "",
       "failed to read certificate authority of cluster \"c1\": open /nonexistent/ca.pem: no such file or directory"},
      {"auth provider", doc(kCluster, "- name: u1\n  user:\n    auth-provider:\n      name: gcp\n", kContext), "",
       "context \"main\" uses auth-provider, which is not supported; use a context with a client certificate, a token "
       "or an exec plugin"},
      {"token file missing", doc(kCluster, "- name: u1\n  user:\n    tokenFile: /nonexistent/t\n", kContext), "",
       "failed to read tokenFile of user \"u1\": open /nonexistent/t: no such file or directory"},
      {"cert data bad", doc(kCluster, "- name: u1\n  user:\n    client-certificate-data: '%%'\n", kContext), "",
       "failed to read client certificate of user \"u1\": illegal base64 data"},
      {"key file missing", doc(kCluster, "- name: u1\n  user:\n    client-key: /nonexistent/k\n", kContext), "",
       "failed to read client key of user \"u1\": open /nonexistent/k: no such file or directory"},
      {"mismatched pair",
       doc(kCluster,
           "- name: u1\n  user:\n    client-certificate: " + absData("client.pem") + "\n    client-key: " +
               absData("other-key.pem") + "\n",
           kContext),
       "", "failed to load client key pair of user \"u1\": private key does not match public key"},
  };
  (void)ca;
  for (const auto& c : cases) {
    auto r = resolve(c.text, c.ctx);
    // Must be an ASSERT: a case that resolves has no error to read on the next line.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.err) << c.name;
  }
}

// Mixes inline and file sources on purpose: the authority and client certificate arrive as base64
// data, the key as a path, and all three must end up as plain PEM text. Unknown keys such as
// "extra" must not fail the parse.
TEST(KubeConfig, ResolvesClusterUserAndNamespace) {
  std::string ca = slurp("testdata/ca.pem");
  std::string text = doc("- name: c1\n  cluster:\n    server: https://10.0.0.1:6443//\n    certificate-authority-data: " +
                             httputil::Base64Encode(ca) + "\n    insecure-skip-tls-verify: true\n    extra: ignored\n",
                         "- name: u1\n  user:\n    token: static-token\n    client-certificate-data: " +
                             httputil::Base64Encode(slurp("testdata/client.pem")) + "\n    client-key: " +
                             absData("client-key.pem") + "\n    username: ignored\n",
                         kContext);
  auto r = resolve(text);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Name, "main");
  EXPECT_EQ(r->Server, "https://10.0.0.1:6443/");  // two slashes keep one
  EXPECT_EQ(r->Namespace, "shop");
  EXPECT_TRUE(r->TLS.insecure_skip_verify);
  EXPECT_EQ(r->TLS.root_cas_pem, ca);
  EXPECT_EQ(r->TLS.client_cert_pem, slurp("testdata/client.pem"));
  EXPECT_EQ(r->TLS.client_key_pem, slurp("testdata/client-key.pem"));
  EXPECT_EQ(r->Token, "static-token");
  // Two entries, although the cluster also sets insecure-skip-tls-verify: that flag is not among
  // what a plugin is told. The authority is passed on as base64, not as the decoded PEM kept in
  // TLS.
  ASSERT_EQ(r->ExecCluster.size(), 2u);
  EXPECT_EQ(r->ExecCluster[0], (std::pair<std::string, std::string>{"server", "https://10.0.0.1:6443/"}));
  EXPECT_EQ(r->ExecCluster[1].first, "certificate-authority-data");
  EXPECT_EQ(r->ExecCluster[1].second, httputil::Base64Encode(ca));
}

// Half a certificate pair is dropped and the context resolves as anonymous, and so does basic
// auth. That differs from an unreadable certificate or key file, which ResolveErrors expects to
// fail.
TEST(KubeConfig, AnonymousAndPartialCredentials) {
  struct Case {
    std::string name, users;
  } cases[] = {
      {"no user entry", ""},
      {"basic auth only", "- name: u1\n  user:\n    username: a\n    password: b\n"},
      {"certificate without key", "- name: u1\n  user:\n    client-certificate: " + absData("client.pem") + "\n"},
      {"key without certificate", "- name: u1\n  user:\n    client-key: " + absData("client-key.pem") + "\n"},
  };
  for (const auto& c : cases) {
    auto r = resolve(doc(kCluster, c.users, kContext));
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->Server, "https://10.0.0.1:6443") << c.name;
    EXPECT_TRUE(r->Token.empty()) << c.name;
    EXPECT_TRUE(r->TLS.client_cert_pem.empty()) << c.name;
    EXPECT_FALSE(r->Exec) << c.name;
    EXPECT_TRUE(r->TLS.root_cas_pem.empty()) << c.name;
    EXPECT_EQ(r->ExecCluster.size(), 1u) << c.name;
  }
}

// A token file and an exec plugin are given together, and both must come back: Resolve reports the
// two and leaves the choice to its caller. The file's closing newline must be gone from the token,
// as it would end up in a request header.
TEST(KubeConfig, TokenFileTrimmedExecAndDuplicates) {
  TempDir d;
  std::string tf = d.Write("token", "file-token\n");
  std::string text = doc(kCluster,
                         "- name: u1\n  user:\n    tokenFile: " + tf +
                             "\n    exec:\n      apiVersion: client.authentication.k8s.io/v1\n      command: get-token\n"
                             "      args: [--a, b]\n      env:\n      - name: X\n        value: '1'\n"
                             "      provideClusterInfo: true\n",
                         kContext + "- name: main\n  context:\n    cluster: nowhere\n");
  auto kc = ParseKubeConfig(text, "p");
  ASSERT_TRUE(kc);
  // Duplicates are listed as often as they occur, though Resolve can reach just the first.
  EXPECT_EQ(kc->ContextNames(), (std::vector<std::string>{"main", "main"}));
  auto r = kc->Resolve("");
  ASSERT_TRUE(r) << r.error().text();  // the first "main" wins
  EXPECT_EQ(r->Token, "file-token");
  ASSERT_TRUE(r->Exec);
  EXPECT_EQ(r->Exec->Command, "get-token");
  EXPECT_EQ(r->Exec->Args, (std::vector<std::string>{"--a", "b"}));
  ASSERT_EQ(r->Exec->Env.size(), 1u);
  EXPECT_EQ(r->Exec->Env[0].Name, "X");
  EXPECT_TRUE(r->Exec->ProvideClusterInfo);
}

TEST(KubeConfig, ParseFailureNamesPath) {
  auto kc = ParseKubeConfig("clusters: [unclosed", "/home/a/.kube/config");
  ASSERT_FALSE(kc);
  // rfind with position 0 tests for a prefix. The rest of the message comes from the YAML parser
  // and is left unchecked.
  EXPECT_EQ(kc.error().text().rfind("failed to parse kubeconfig /home/a/.kube/config: ", 0), 0u) << kc.error().text();
}

TEST(KubeConfig, PathResolution) {
  // The guards have to stand before the first setenv, or they would save the test's own values.
  EnvGuard kcg("KUBECONFIG"), hg("HOME");
  TempDir d;
  fs::create_directories(d.Path() + "/.kube");
  d.Write(".kube/config", doc(kCluster, "", kContext));
  // Its namespace is "one" where the home file says "shop", so the namespace tells which file was
  // loaded.
  std::string single = d.Write("single", doc(kCluster, "", "- name: main\n  context:\n    cluster: c1\n    namespace: one\n"));

  setenv("HOME", d.Path().c_str(), 1);
  unsetenv("KUBECONFIG");
  auto home = LoadKubeConfig("");
  ASSERT_TRUE(home) << home.error().text();
  EXPECT_EQ(home->Resolve("")->Namespace, "shop");

  setenv("KUBECONFIG", single.c_str(), 1);
  auto one = LoadKubeConfig("");
  ASSERT_TRUE(one) << one.error().text();
  EXPECT_EQ(one->Resolve("")->Namespace, "one");

  // A colon separates the entries. Both files exist and parse, so the refusal can come only from
  // there being two.
  std::string list = single + ":" + d.Path() + "/.kube/config";
  setenv("KUBECONFIG", list.c_str(), 1);
  auto several = LoadKubeConfig("");
  ASSERT_FALSE(several);
  EXPECT_EQ(several.error().text(), "KUBECONFIG points to several files, which is not supported: " + list);
  // A path given wins over the variable.
  EXPECT_TRUE(LoadKubeConfig(single));

  // KUBECONFIG still names existing files here, so this also shows that a missing explicit path is
  // an error and not a reason to fall back.
  auto missing = LoadKubeConfig(d.Path() + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + d.Path() + "/nope: no such file or directory");
}

}  // namespace
}  // namespace kivo::kubeproxy

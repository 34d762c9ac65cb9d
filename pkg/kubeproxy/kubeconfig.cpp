/*
 * Turns kubeconfig YAML into a KubeConfig and one of its contexts into connection settings.
 * LoadKubeConfig finds and reads the file, then passes the text to ParseKubeConfig, which checks
 * only the shape of the document. References between entries, and the certificate, key and token
 * files they name, are followed later, when Resolve is called for one context. The YAML helpers
 * report a bad shape by throwing, and ParseKubeConfig turns that into an error result.
 */
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "lib/text/quote.hpp"
#include "lib/text/yaml_read.hpp"
#include "pkg/httputil/base64.hpp"
#include "pkg/kubeproxy/kubeproxy.hpp"

namespace kivo::kubeproxy {
namespace {

// Kubeconfig, certificate, key and token files alike: regular files of bounded size, never a FIFO.
Result<std::string> readFile(const std::string& path) { return kivo::yaml::ReadFile(path); }

// A missing or null value gives an empty string, so callers cannot tell it from an empty one.
// Other scalars keep their written text, so an unquoted 123 is read as "123"; a list or mapping
// throws.
std::string str(const YAML::Node& n, const char* key) {
  auto v = n[key];
  if (!v || v.IsNull()) return {};
  if (!v.IsScalar()) throw YAML::Exception(v.Mark(), std::string("cannot read \"") + key + "\" as text");
  return v.Scalar();
}

// Missing and null count as false, but text that is not a YAML boolean throws instead of silently
// turning an option off.
bool boolean(const YAML::Node& n, const char* key) {
  auto v = n[key];
  if (!v || v.IsNull()) return false;
  return v.as<bool>();
}

// Calls f on the elements in document order. A missing or null list has no entries; any other
// value that is not a list throws, as does an element that is neither null nor a mapping.
template <class F>
void eachEntry(const YAML::Node& root, const char* key, F&& f) {
  auto list = root[key];
  if (!list || list.IsNull()) return;
  if (!list.IsSequence()) throw YAML::Exception(list.Mark(), std::string("\"") + key + "\" is not a list");
  for (const auto& item : list) {
    if (item.IsNull()) {
      // A bare dash in the list is a null element. An empty mapping lets f look up keys as usual,
      // and the entry is kept with empty fields.
      f(YAML::Node(YAML::NodeType::Map));
      continue;
    }
    if (!item.IsMap()) throw YAML::Exception(item.Mark(), std::string("an entry of \"") + key + "\" is not a mapping");
    f(item);
  }
}

// Gives an empty mapping for a missing or null value, so callers can look up keys in the result
// without testing it first.
YAML::Node sub(const YAML::Node& n, const char* key) {
  auto v = n[key];
  if (!v || v.IsNull()) return YAML::Node(YAML::NodeType::Map);
  if (!v.IsMap()) throw YAML::Exception(v.Mark(), std::string("\"") + key + "\" is not a mapping");
  return v;
}

// Counts the PEM certificates in `pem`.
int countCertificates(std::string_view pem) {
  // The BIO reads the caller's buffer in place, so pem must stay alive until the BIO is freed.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return 0;
  int n = 0;
  // The reader skips PEM blocks of other types. It returns null at the end of the data or at a
  // block it cannot decode, so the count covers the certificates before that point.
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(x);
    ++n;
  }
  BIO_free(bio);
  // The read that ends the loop leaves an error in OpenSSL's per-thread queue, where a later,
  // unrelated call could report it.
  ERR_clear_error();
  return n;
}

// Compares the first certificate in certPem with the private key; further certificates of a chain
// are not looked at. Every path after a successful read must free the certificate, and the error
// queue is cleared before returning.
Status checkKeyPair(std::string_view certPem, std::string_view keyPem) {
  BIO* cb = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  X509* cert = cb ? PEM_read_bio_X509(cb, nullptr, nullptr, nullptr) : nullptr;
  // BIO_free accepts null, so a failed allocation needs no branch of its own and ends in the error
  // below.
  BIO_free(cb);
  if (!cert) {
    ERR_clear_error();
    return Fail("failed to find any PEM data in certificate input");
  }
  BIO* kb = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* key = kb ? PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(kb);
  if (!key) {
    X509_free(cert);
    ERR_clear_error();
    return Fail("failed to find any PEM data in key input");
  }
  bool match = X509_check_private_key(cert, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  ERR_clear_error();
  if (!match) return Fail("private key does not match public key");
  return Ok();
}

}  // namespace

namespace detail {

// An explicit path wins, then KUBECONFIG, then the default under HOME. A variable that is set but
// empty counts as unset.
Result<std::string> resolveKubeConfigPath(std::string_view path) {
  if (!path.empty()) return std::string(path);
  const char* env = std::getenv("KUBECONFIG");
  if (env && *env) {
    std::string v(env);
    // A colon separates paths in this variable, so "/a:/b" is refused rather than read as one odd
    // file name. An explicit path is not tested for colons.
    if (v.find(':') != std::string::npos)
      return Failf("KUBECONFIG points to several files, which is not supported: {}", v);
    return v;
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) return Fail("$HOME is not defined");
  return std::string(home) + "/.kube/config";
}

// Inline data wins, and then the file is not even opened. With neither given the result is a
// successful empty string, which Resolve takes to mean not configured.
Result<std::string> readInline(std::string_view data, std::string_view file) {
  if (!data.empty()) {
    auto d = httputil::Base64Decode(data);
    if (!d) return Fail("illegal base64 data");
    return *d;
  }
  if (!file.empty()) return readFile(std::string(file));
  return std::string();
}

}  // namespace detail

// The path only labels error messages; no file is read here. Names are not checked for duplicates
// or dangling references, so a broken entry does not stop other contexts from being used.
Result<KubeConfig> ParseKubeConfig(std::string_view text, std::string_view path) {
  KubeConfig kc;
  try {
    auto loaded = kivo::yaml::Load(text);
    if (!loaded) return Fail(loaded.error().wrap(fmt::format("failed to parse kubeconfig {}", path)));
    YAML::Node root = std::move(*loaded);
    // An empty document is valid and yields a KubeConfig with no entries.
    if (!root || root.IsNull()) return kc;
    if (!root.IsMap()) throw YAML::Exception(root.Mark(), "the document is not a mapping");
    kc.CurrentContext = str(root, "current-context");
    eachEntry(root, "clusters", [&](const YAML::Node& e) {
      ClusterEntry c;
      c.Name = str(e, "name");
      auto cl = sub(e, "cluster");
      c.Cluster.Server = str(cl, "server");
      c.Cluster.CertificateAuthority = str(cl, "certificate-authority");
      c.Cluster.CertificateAuthorityData = str(cl, "certificate-authority-data");
      c.Cluster.InsecureSkipTLSVerify = boolean(cl, "insecure-skip-tls-verify");
      kc.Clusters.push_back(std::move(c));
    });
    eachEntry(root, "users", [&](const YAML::Node& e) {
      UserEntry u;
      u.Name = str(e, "name");
      auto us = sub(e, "user");
      u.User.ClientCertificate = str(us, "client-certificate");
      u.User.ClientCertificateData = str(us, "client-certificate-data");
      u.User.ClientKey = str(us, "client-key");
      u.User.ClientKeyData = str(us, "client-key-data");
      u.User.Token = str(us, "token");
      u.User.TokenFile = str(us, "tokenFile");
      // Only the key's presence is recorded, so even a null value counts. The refusal is left to
      // Resolve.
      u.User.AuthProvider = static_cast<bool>(us["auth-provider"]);
      // Exec stays unset for a missing or null value, which keeps "no plugin" apart from a plugin
      // with empty fields.
      if (auto ex = us["exec"]; ex && !ex.IsNull()) {
        if (!ex.IsMap()) throw YAML::Exception(ex.Mark(), "\"exec\" is not a mapping");
        ExecConfig x;
        x.APIVersion = str(ex, "apiVersion");
        x.Command = str(ex, "command");
        if (auto args = ex["args"]; args && !args.IsNull()) {
          if (!args.IsSequence()) throw YAML::Exception(args.Mark(), "\"args\" is not a list");
          // A null argument becomes an empty string instead of being dropped, so the arguments
          // after it keep their positions.
          for (const auto& a : args) x.Args.push_back(a.IsNull() ? std::string() : a.as<std::string>());
        }
        eachEntry(ex, "env", [&](const YAML::Node& v) { x.Env.push_back({str(v, "name"), str(v, "value")}); });
        x.ProvideClusterInfo = boolean(ex, "provideClusterInfo");
        u.User.Exec = std::move(x);
      }
      kc.Users.push_back(std::move(u));
    });
    eachEntry(root, "contexts", [&](const YAML::Node& e) {
      ContextEntry c;
      c.Name = str(e, "name");
      auto cx = sub(e, "context");
      c.Context.Cluster = str(cx, "cluster");
      c.Context.User = str(cx, "user");
      c.Context.Namespace = str(cx, "namespace");
      kc.Contexts.push_back(std::move(c));
    });
  } catch (const YAML::Exception& e) {
    // Shape errors thrown by the helpers and by conversions such as as<bool> all end here, so
    // callers see a result and not an exception.
    return Fail(Error(e.what()).wrap(fmt::format("failed to parse kubeconfig {}", path)));
  }
  return kc;
}

// Passes on the resolved path, so a parse error names the file actually read even when the caller
// gave no path.
Result<KubeConfig> LoadKubeConfig(std::string_view path) {
  auto p = detail::resolveKubeConfigPath(path);
  if (!p) return Fail(p.error());
  auto text = readFile(*p);
  if (!text) return Fail(text.error());
  return ParseKubeConfig(*text, *p);
}

// Names come in file order, with duplicates and empty names kept.
std::vector<std::string> KubeConfig::ContextNames() const {
  std::vector<std::string> out;
  for (const auto& c : Contexts) out.push_back(c.Name);
  return out;
}

// Follows the context to its cluster and then its user, and stops at the first error. The files
// named there are read on each call, so a later call sees their new content.
Result<Context> KubeConfig::Resolve(std::string_view wanted) const {
  std::string name(wanted.empty() ? std::string_view(CurrentContext) : wanted);
  if (name.empty()) return Fail("no context given and kubeconfig has no current-context");
  const ContextEntry* entry = nullptr;
  // With duplicate names the first entry wins; the cluster and user searches below follow the same
  // rule.
  for (const auto& c : Contexts)
    if (c.Name == name) {
      entry = &c;
      break;
    }
  if (!entry) return Failf("context {} not found in kubeconfig", text::Quote(name));

  Context ctx;
  ctx.Name = name;
  ctx.Namespace = entry->Context.Namespace;

  // Cluster.
  const std::string& clusterName = entry->Context.Cluster;
  const ClusterEntry* cl = nullptr;
  for (const auto& c : Clusters)
    if (c.Name == clusterName) {
      cl = &c;
      break;
    }
  if (!cl) return Failf("cluster {} referenced by the context is not defined in kubeconfig", text::Quote(clusterName));
  ctx.Server = cl->Cluster.Server;
  if (!ctx.Server.empty() && ctx.Server.back() == '/') ctx.Server.pop_back();
  if (ctx.Server.empty()) return Failf("cluster {} has no server address", text::Quote(clusterName));
  ctx.TLS.insecure_skip_verify = cl->Cluster.InsecureSkipTLSVerify;
  auto ca = detail::readInline(cl->Cluster.CertificateAuthorityData, cl->Cluster.CertificateAuthority);
  if (!ca)
    return Fail(ca.error().wrap(fmt::format("failed to read certificate authority of cluster {}", text::Quote(clusterName))));
  // Filled whether or not the user has an exec plugin, and with the address already trimmed.
  ctx.ExecCluster.emplace_back("server", ctx.Server);
  if (!ca->empty()) {
    // Text without a readable certificate is an error here, so it is never stored as the set of
    // roots.
    if (countCertificates(*ca) == 0)
      return Failf("failed to parse certificate authority of cluster {}", text::Quote(clusterName));
    ctx.TLS.root_cas_pem = *ca;
    // Encoded again from the decoded text, so an authority that came from a file is also passed on
    // inline.
    ctx.ExecCluster.emplace_back("certificate-authority-data", httputil::Base64Encode(*ca));
  }

  // User.
  const std::string& userName = entry->Context.User;
  const UserEntry* us = nullptr;
  for (const auto& u : Users)
    if (u.Name == userName) {
      us = &u;
      break;
    }
  // Unlike a missing cluster, an undefined user is no error: the context is returned without
  // credentials.
  if (!us) return ctx;
  // Refusing here rather than while parsing leaves the other contexts of the same file usable.
  if (us->User.AuthProvider)
    return Failf(
        "context {} uses auth-provider, which is not supported; use a context with a client certificate, a token or an "
        "exec plugin",
        text::Quote(name));
  ctx.Exec = us->User.Exec;
  ctx.Token = us->User.Token;
  // An inline token wins, and the token file is then not opened.
  if (ctx.Token.empty() && !us->User.TokenFile.empty()) {
    auto t = readFile(us->User.TokenFile);
    if (!t) return Fail(t.error().wrap(fmt::format("failed to read tokenFile of user {}", text::Quote(userName))));
    // Trims through a view into the file's text, so "abc\n" gives "abc". The text must outlive the
    // view, which is copied into ctx.Token at the end.
    std::string_view v = *t;
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
    while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
    ctx.Token = std::string(v);
  }
  // Read even when a token is set, so an unreadable certificate or key file fails the whole
  // context.
  auto cert = detail::readInline(us->User.ClientCertificateData, us->User.ClientCertificate);
  if (!cert) return Fail(cert.error().wrap(fmt::format("failed to read client certificate of user {}", text::Quote(userName))));
  auto key = detail::readInline(us->User.ClientKeyData, us->User.ClientKey);
  if (!key) return Fail(key.error().wrap(fmt::format("failed to read client key of user {}", text::Quote(userName))));
  // Both halves must be present, and match, before either is stored, so the TLS settings never
  // hold one without the other.
  if (!cert->empty() && !key->empty()) {
    if (auto st = checkKeyPair(*cert, *key); !st)
      return Fail(st.error().wrap(fmt::format("failed to load client key pair of user {}", text::Quote(userName))));
    ctx.TLS.client_cert_pem = *cert;
    ctx.TLS.client_key_pem = *key;
  }
  return ctx;
}

}  // namespace kivo::kubeproxy

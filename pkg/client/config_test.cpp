/*
 * Exercises loading, checking, merging, saving and downloading of configurations against real
 * files in a temporary directory and a policy server on the loopback address. The file tests write
 * a document, load it and compare fields or error texts, and the round-trip ones save the record
 * and read it back. The download tests start PolicyServer as a child process, whose constructor
 * waits for the port before a URL can be built. TempDir and PolicyServer clean up in their
 * destructors, so a fatal assertion that leaves a test early still removes the files and ends the
 * child.
 */
#include "pkg/client/config.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "lib/base/unprivileged.hpp"

namespace kivo::client {
namespace {

namespace fs = std::filesystem;

// Owns a fresh directory for one test and deletes it with its contents at scope end. A test that
// takes away write permission must give it back before then.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters with the name it picked, so the template has to be a
    // writable string, not a literal.
    std::string tmpl = (fs::temp_directory_path() / "kivo-config-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Opening the stream truncates, which lets a test reuse one path for successive documents. The
// temporary stream is closed at the end of the statement, so the data is on file before a load
// follows.
void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// Gives an empty text when the file cannot be opened, so a comparison with the expected content
// fails instead of the helper.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Keeps the nine permission bits and drops the file type, so the result compares directly with
// 0600 or 0700. After a failed stat the zeroed struct yields 0.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(ConfigFile, EmptyInputsGiveEmptyRecord) {
  TempDir dir;
  writeFile(dir.file("empty.yml"), "");
  writeFile(dir.file("null.yml"), "null\n");
  // An empty path and a missing file count as "no configuration" rather than as errors, and so do
  // a file of zero bytes and a document that is just null.
  for (const std::string& path : {std::string(), dir.file("missing.yml"), dir.file("empty.yml"), dir.file("null.yml")}) {
    auto cfg = LoadConfigFromFile(path);
    // The streamed message is evaluated only when the assertion fails, so error() is not asked of
    // a successful result.
    ASSERT_TRUE(cfg) << path << ": " << cfg.error().text();
    EXPECT_TRUE(cfg->Token.empty());
    EXPECT_TRUE(cfg->Rules.empty());
    EXPECT_FALSE(cfg->OneC);
  }
}

// The counterpart of the missing file above: a path that exists but cannot be read as a file must
// fail, with the path in the message.
TEST(ConfigFile, ReadErrorsAreReturned) {
  TempDir dir;
  auto asDir = LoadConfigFromFile(dir.path());
  ASSERT_FALSE(asDir);
  EXPECT_NE(asDir.error().text().find(dir.path()), std::string::npos) << asDir.error().text();
}

TEST(ConfigFile, DecodesEveryKey) {
  TempDir dir;
  writeFile(dir.file("c.yml"), R"(version: "1"
token: tok
apiKey: 12345
location: NL
inspectAddr: 127.0.0.1:4041
inspectSizeLimit: -1
inspectBytesLimit: 1048576
unknown: {deep: [1, 2]}
tunnels:
  web:
    tags: single
    commandLine: http 8080
  db:
    tags: [a, b]
    commandLine: tcp 5432
    extra: ignored
rules:
  - name: admin
    expressions: ["req.URL.Path == '/admin'"]
    actions:
      - type: basic_auth
        config:
          userList: {alice: secret1}
secrets:
  scoped:
    /home/u/proj: {project: p, config: dev}
1c:
  home: /opt/1c
  port: 1541
)");
  // The document has keys the record does not know, at the top level and inside db, and this load
  // must pass over them. StrictDecoding covers the mode that refuses them.
  auto cfg = LoadConfigFromFile(dir.file("c.yml"));
  ASSERT_TRUE(cfg) << cfg.error().text();
  EXPECT_EQ(cfg->Token, "tok");
  // An unquoted 12345 looks like a number in YAML, yet the field is a text and must keep the
  // digits as written.
  EXPECT_EQ(cfg->ApiKey, "12345");
  EXPECT_EQ(cfg->Location, "NL");
  EXPECT_EQ(cfg->InspectAddr, "127.0.0.1:4041");
  EXPECT_EQ(cfg->InspectSizeLimit, -1);
  EXPECT_EQ(cfg->InspectBytesLimit, 1048576);
  ASSERT_EQ(cfg->Tunnels.size(), 2u);
  // A single text under tags is accepted as a list of one.
  EXPECT_EQ(cfg->Tunnels["web"]->Tags, core::StringSlice{"single"});
  EXPECT_EQ(cfg->Tunnels["db"]->Tags, (core::StringSlice{"a", "b"}));
  EXPECT_EQ(cfg->Tunnels["db"]->CommandLine, "tcp 5432");
  ASSERT_EQ(cfg->Rules.size(), 1u);
  // An entry without a value is kept as such, apart from an empty one.
  auto bare = LoadConfigFromString("tunnels:\n  none:\n  empty: {}\n", false);
  ASSERT_TRUE(bare) << bare.error().text();
  ASSERT_EQ(bare->Tunnels.count("none"), 1u);
  EXPECT_EQ(bare->Tunnels["none"], nullptr);
  ASSERT_NE(bare->Tunnels["empty"], nullptr);
  EXPECT_EQ(bare->Tunnels["empty"]->CommandLine, "");
  EXPECT_EQ(cfg->Rules[0]->Name, "admin");
  ASSERT_EQ(cfg->Rules[0]->Actions.size(), 1u);
  EXPECT_EQ(cfg->Rules[0]->Actions[0]->Type, "basic_auth");
  EXPECT_EQ(cfg->Secrets.Scoped["/home/u/proj"].Config, "dev");
  ASSERT_TRUE(cfg->OneC);
  EXPECT_EQ(cfg->OneC->Port, 1541);
}

TEST(ConfigFile, LoadFailures) {
  struct Case {
    const char* name;
    const char* doc;
    const char* want;  // substring of the error
  };
  const Case cases[] = {
      {"malformed", "token: [unclosed\n", "line"},
      {"wrong kind", "token: tok\ninspectSizeLimit: many\n", "line 2"},
      {"map as text", "token: {a: b}\n", "line 1"},
      {"tags mapping", "tunnels:\n  web:\n    tags: {a: b}\n", "line 3"},
      {"null rule", "rules: [null]\n", "rule is nil"},
      {"no actions", "rules:\n  - name: admin\n    expressions: [\"true\"]\n    actions: []\n", "admin has no actions"},
      {"null action", "rules:\n  - actions: [null]\n", "action is nil"},
      {"bad action type", "rules:\n  - actions: [{type: explode}]\n", "invalid action type \"explode\""},
      {"null expression", "rules:\n  - expressions: [~]\n    actions: [{type: deny}]\n", "expression is nil"},
      {"scalar document", "just text\n", "cannot unmarshal"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    writeFile(dir.file("c.yml"), c.doc);
    auto cfg = LoadConfigFromFile(dir.file("c.yml"));
    ASSERT_FALSE(cfg) << c.name;
    EXPECT_NE(cfg.error().text().find(c.want), std::string::npos) << c.name << ": " << cfg.error().text();
  }
  // The boundary of the "no actions" case above: that rule fails because it has an expression, and
  // this one has none.
  writeFile(dir.file("ok.yml"), "rules:\n  - name: noop\n");
  EXPECT_TRUE(LoadConfigFromFile(dir.file("ok.yml"))) << "a rule with neither expressions nor actions loads";
}

// Files made to exhaust memory or to hang the reader are refused with their name.
TEST(ConfigFile, HostileFilesAreRefusedNamingThem) {
  TempDir dir;
  std::string bomb = "tunnels:\n  web:\n    tags: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  // Each list from b to i holds ten aliases of the list before it. With ten texts in a, b expands
  // to 100, c to 1000 and i to 10^9, from a file of a few hundred bytes. These keys mean nothing
  // to a tunnel, so the expansion has to be counted even for ignored parts.
  for (char c = 'b'; c <= 'i'; ++c) {
    bomb += std::string("    ") + c + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + static_cast<char>(c - 1);
    bomb += "]\n";
  }
  writeFile(dir.file("bomb.yml"), bomb);
  writeFile(dir.file("cycle.yml"), "rules:\n  - actions:\n      - type: deny\n        config: &c {statusCode: 403, self: *c}\n");
  ::mkfifo(dir.file("fifo.yml").c_str(), 0600);
  // Opening a FIFO for reading waits for a writer and /dev/zero has no end, so both must be turned
  // down by file type before any content is read. The texts are compared in full, path first.
  const std::pair<std::string, std::string> cases[] = {
      {dir.file("bomb.yml"), dir.file("bomb.yml") + ": yaml: aliases expand to more than 100000 nodes"},
      {dir.file("cycle.yml"), dir.file("cycle.yml") + ": yaml: line 4: an alias refers to the node that contains it"},
      {dir.file("fifo.yml"), dir.file("fifo.yml") + ": not a regular file"},
      {"/dev/zero", "/dev/zero: not a regular file"},
  };
  for (const auto& [path, want] : cases) {
    auto cfg = LoadConfigFromFile(path);
    ASSERT_FALSE(cfg) << path;
    EXPECT_EQ(cfg.error().text(), want);
  }
}

// Runs the checks on records built in code, which no decoder has looked at. The same Config is
// changed step by step and parsed again, so a failed ParseRules must leave it usable.
TEST(ConfigFile, ParseRulesChecksBuiltRecords) {
  Config cfg;
  cfg.Rules.push_back(
      std::make_shared<Rule>(Rule{.Name = "", .Expressions = {std::make_shared<Expression>(Expression{.Raw = "true"})}}));
  auto st = cfg.ParseRules();
  ASSERT_FALSE(st);
  // The message begins with the rule's name, which is empty here, hence the leading space.
  EXPECT_EQ(st.error().text(), " has no actions");
  // With one entry the action list is no longer empty, so the check gets past "no actions" and
  // meets the null entry.
  cfg.Rules[0]->Actions.push_back(nullptr);
  EXPECT_EQ(cfg.ParseRules().error().text(), "action is nil");
  cfg.Rules[0]->Actions[0] = std::make_shared<Action>(Action{.Type = "deny"});
  EXPECT_TRUE(cfg.ParseRules());
  // The null rule comes after a good one, which shows that the check goes through the whole list.
  cfg.Rules.push_back(nullptr);
  EXPECT_EQ(cfg.ParseRules().error().text(), "rule is nil");
}

TEST(ConfigFile, SaveWritesEveryKeyInOrderPrivately) {
  TempDir dir;
  const std::string path = dir.file("nested/kivo/kivo.yml");
  Config cfg;
  cfg.Token = "tok1";
  ASSERT_TRUE(SaveConfigToFile(path, cfg));
  // Saving fills in the version on the caller's record too, not just in the file.
  EXPECT_EQ(cfg.Version, "1");
  // The whole text is compared, so key order counts. Empty texts, maps and lists are written out,
  // while the unset inspectBytesLimit and 1c section are left out.
  EXPECT_EQ(readFile(path),
            "version: \"1\"\n"
            "token: tok1\n"
            "apiKey: \"\"\n"
            "location: \"\"\n"
            "inspectAddr: \"\"\n"
            "inspectSizeLimit: 0\n"
            "tunnels: {}\n"
            "rules: []\n"
            "secrets:\n"
            "  scoped: {}\n");
  EXPECT_EQ(modeOf(path), 0600u);
  // Neither directory existed before the save, which must create both and close them to group and
  // others.
  EXPECT_EQ(modeOf(dir.file("nested/kivo")), 0700u);
  EXPECT_EQ(modeOf(dir.file("nested")), 0700u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.file("nested/kivo")), fs::directory_iterator()), 1);
}

TEST(ConfigFile, RoundTripDropsUnknownKeysAndKeepsOneC) {
  TempDir dir;
  const std::string path = dir.file("kivo.yml");
  // The values are chosen to trip a writer that drops quotes: "123", "5" and "true" are quoted
  // texts that would read back as other kinds, and yes is a boolean word in some YAML dialects.
  writeFile(path, R"(# comment
token: "123"
apiKey: yes
inspectBytesLimit: -1
unknown: 5
tunnels:
  web: {tags: x, commandLine: http 80}
rules:
  - name: r
    expressions: ["req.Method == 'GET'"]
    actions:
      - name: hdr
        type: add_headers
        config:
          headers: {X-A: "5", X-B: plain}
secrets: {scoped: {/p: {project: pr, config: "true"}}}
1c: {home: /h, platform: "", port: 0, infobase: base}
)");
  ::chmod(path.c_str(), 0644);
  auto cfg = LoadConfigFromFile(path);
  ASSERT_TRUE(cfg) << cfg.error().text();
  ASSERT_TRUE(SaveConfigToFile(path, *cfg));
  const std::string text = readFile(path);
  EXPECT_EQ(text.find("unknown"), std::string::npos) << text;
  EXPECT_EQ(text.find("comment"), std::string::npos) << text;
  // rfind with position 0 can match only at the start, so this tests a prefix.
  EXPECT_EQ(text.rfind("version: \"1\"\n", 0), 0u) << text;
  // Within 1c, the empty platform and the zero port are dropped, which brings infobase directly
  // after home.
  EXPECT_NE(text.find("1c:\n  home: /h\n  infobase: base\n"), std::string::npos) << text;
  EXPECT_EQ(modeOf(path), 0600u) << "group/other bits are dropped";

  // Values that would read back as another kind stay texts.
  auto back = LoadConfigFromFile(path);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->Token, "123");
  EXPECT_EQ(back->ApiKey, "yes");
  // A non-zero inspectBytesLimit is written, and in this fixed place; the save of an empty record
  // above leaves the key out.
  EXPECT_NE(text.find("inspectSizeLimit: 0\ninspectBytesLimit: -1\ntunnels:"), std::string::npos) << text;
  EXPECT_EQ(back->InspectBytesLimit, -1);
  EXPECT_EQ(back->Secrets.Scoped["/p"].Config, "true");
  EXPECT_EQ(back->Tunnels["web"]->Tags, core::StringSlice{"x"});
  ASSERT_EQ(back->Rules.size(), 1u);
  ASSERT_EQ(back->Rules[0]->Expressions.size(), 1u);
  EXPECT_EQ(back->Rules[0]->Expressions[0]->Raw, "req.Method == 'GET'");
  // The file holds only the source text of an expression, so the compiled program must be made
  // anew by the load.
  EXPECT_TRUE(back->Rules[0]->Expressions[0]->Program) << "compiled on load";
  EXPECT_EQ(back->Rules[0]->Actions[0]->Name, "hdr");
  // Comparing the two files byte for byte catches any value whose written form drifts from one
  // save to the next.
  ASSERT_TRUE(SaveConfigToFile(path, *back));
  EXPECT_EQ(readFile(path), text) << "a second round trip changes nothing";
  // The quoted "5" header value is still a text, the plain one still plain.
  EXPECT_NE(text.find("X-A: \"5\""), std::string::npos) << text;
}

// A save that cannot create files in the directory must report the path and leave the old content
// whole, rather than truncate the file first.
TEST(ConfigFile, SaveKeepsOldFileWhenDirectoryIsReadOnly) {
  TempDir dir;
  const std::string path = dir.file("kivo.yml");
  writeFile(path, "token: old\n");
  ::chmod(dir.path().c_str(), 0500);
  // Mode 0500 does not stop root from writing, so the save goes through unprivileged::Run. Its
  // outcome comes back as a text: "saved" or the error.
  std::string got = kivo::unprivileged::Run(dir.path(), [&]() -> std::string {
    Config cfg;
    cfg.Token = "new";
    auto st = SaveConfigToFile(path, cfg);
    return st ? "saved" : st.error().text();
  });
  ::chmod(dir.path().c_str(), 0700);
  // The directory is writable again by now, which TempDir needs to delete the file in it whatever
  // the checks below find.
  EXPECT_NE(got, "saved");
  EXPECT_NE(got, "child failed");
  EXPECT_NE(got.find(path), std::string::npos) << got;
  EXPECT_EQ(readFile(path), "token: old\n");
}

TEST(ConfigFile, FailedSaveLeavesNoTemporaryFile) {
  TempDir dir;
  // Makes the destination a directory with something in it, which a file cannot replace, so the
  // save has to fail at its target.
  fs::create_directories(dir.file("kivo.yml/inside"));
  Config cfg;
  auto st = SaveConfigToFile(dir.file("kivo.yml"), cfg);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("kivo.yml"), std::string::npos) << st.error().text();
  // The one entry allowed is the kivo.yml directory itself; a leftover temporary file would make
  // two.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::exists(dir.file("kivo.yml/inside")));
}

// Replacing the link's own path with a new file would turn the link into a regular file and leave
// the target old. The save must write to the target and keep the link.
TEST(ConfigFile, SaveThroughSymlinkUpdatesTarget) {
  TempDir dir;
  writeFile(dir.file("real.yml"), "token: old\n");
  fs::create_symlink(dir.file("real.yml"), dir.file("link.yml"));
  Config cfg;
  cfg.Token = "new";
  ASSERT_TRUE(SaveConfigToFile(dir.file("link.yml"), cfg));
  EXPECT_TRUE(fs::is_symlink(dir.file("link.yml")));
  EXPECT_EQ(LoadConfigFromFile(dir.file("real.yml"))->Token, "new");
}

// Three rules apply side by side: texts of the base win, tunnels of the other record replace those
// of the same name, and its rules are appended after the base's own.
TEST(ConfigFile, Merge) {
  Config base;
  base.Token = "mine";
  base.Tunnels["web"] = std::make_shared<Tunnel>(Tunnel{.CommandLine = "http 80"});
  base.Tunnels["db"] = std::make_shared<Tunnel>(Tunnel{.CommandLine = "tcp 5432"});
  base.Rules.push_back(std::make_shared<Rule>(Rule{.Name = "first"}));
  Config other;
  other.Token = "theirs";
  other.Location = "nl";
  other.Tunnels["web"] = std::make_shared<Tunnel>(Tunnel{.CommandLine = "http 8080"});
  other.Rules.push_back(std::make_shared<Rule>(Rule{.Name = "second"}));
  base.Merge(other);
  EXPECT_EQ(base.Token, "mine");
  // An empty text in the base is not filled from the other record either: "nl" is dropped.
  EXPECT_EQ(base.Location, "");
  EXPECT_EQ(base.Tunnels["web"]->CommandLine, "http 8080");
  EXPECT_EQ(base.Tunnels["db"]->CommandLine, "tcp 5432");
  ASSERT_EQ(base.Rules.size(), 2u);
  EXPECT_EQ(base.Rules[0]->Name, "first");
  // Compares the pointers, so a later change to such a rule shows in both records.
  EXPECT_EQ(base.Rules[1], other.Rules[0]) << "rules are shared, not copied";
}

TEST(PublicConfig, RulesOnlyWithCredentialsMasked) {
  // A configuration without rules still gives a valid document with an empty list, not an empty
  // text.
  EXPECT_EQ(Config{}.PublicFormat().String(), "rules: []\n");

  auto cfg = LoadConfigFromString(R"(token: secret-token
rules:
  - name: auth
    actions:
      - type: basic_auth
        config:
          userList: {alice: correcthorse, bob: pw}
          realm: kivo
      - type: verify_webhook
        config: {provider: github, secret: whsec_0123456789abcdef}
      - type: add_headers
        config:
          headers: {Authorization: Bearer abcdefghijkl, X-Api-Key: k-123456, X-Plain: visible-value}
)",
                                  false);
  ASSERT_TRUE(cfg) << cfg.error().text();
  const std::string text = cfg->PublicFormat().String();
  // Searches for the key name as well as the value: the top-level token has no place in this view,
  // masked or not.
  EXPECT_EQ(text.find("token"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("rules:\n", 0), 0u) << text;
  for (const char* secret : {"correcthorse", "whsec_0123456789abcdef", "Bearer abcdefghijkl", "k-123456"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " leaked:\n" << text;
  }
  // The longer the secret, the more of its ends is shown: three characters each side for the 22 of
  // the webhook secret, two for the 12 of correcthorse, one for the 8 of k-123456, and none for
  // pw.
  for (const char* shown : {"alice: co...se", "bob: <hidden>", "secret: whs...def", "Authorization: Bea...jkl",
                            "X-Api-Key: k...6", "X-Plain: visible-value", "realm: kivo", "provider: github"}) {
    EXPECT_NE(text.find(shown), std::string::npos) << shown << " missing:\n" << text;
  }
  // The loaded rules keep the real values.
  EXPECT_EQ(cfg->Rules[0]->Actions[0]->Config["userList"]["alice"], "correcthorse");
  EXPECT_EQ(cfg->Rules[0]->Actions[1]->Config["secret"], "whsec_0123456789abcdef");
}

// Action parameters have no fixed schema, so the kind of each value must come from how it is
// written: 404 is a number, "404" a text.
TEST(ConfigFile, ActionParametersKeepTheirKinds) {
  auto cfg = LoadConfigFromString(R"(rules:
  - actions:
      - type: custom_response
        config: {statusCode: 404, text: "404", on: true, ratio: 1.5, list: [a, 2], none: ~, quoted: "true"}
)",
                                  false);
  ASSERT_TRUE(cfg) << cfg.error().text();
  const auto& c = cfg->Rules[0]->Actions[0]->Config;
  EXPECT_EQ(c["statusCode"], 404);
  EXPECT_EQ(c["text"], "404");
  EXPECT_EQ(c["on"], true);
  EXPECT_EQ(c["ratio"], 1.5);
  EXPECT_EQ(c["list"], json::Json::array({"a", 2}));
  EXPECT_TRUE(c["none"].is_null());
  EXPECT_EQ(c["quoted"], "true");
  // Encoding and decoding again must give equal parameters, so the writer has to quote texts such
  // as "404" and "true" that would otherwise change kind.
  auto text = EncodeConfig(*cfg);
  ASSERT_TRUE(text);
  auto back = LoadConfigFromString(*text, false);
  ASSERT_TRUE(back) << *text;
  EXPECT_EQ(back->Rules[0]->Actions[0]->Config, c) << *text;
}

TEST(PolicyURL, AddressCheck) {
  struct Case {
    const char* url;
    const char* err;  // nullptr: accepted
  };
  const Case cases[] = {
      {"https://policy.example/p.yml", nullptr},
      {"HTTPS://policy.example/p.yml", nullptr},
      {"http://localhost/p", nullptr},
      {"http://localhost:8080/p", nullptr},
      {"http://127.0.0.2/p", nullptr},
      {"http://[::1]:9000/p", nullptr},
      {"http://[::ffff:127.0.0.1]/p", nullptr},
      {"http://LOCALHOST/p", "only https URLs are allowed for non-local hosts"},
      {"http://policy.example/p", "only https URLs are allowed for non-local hosts"},
      {"http://128.0.0.1/p", "only https URLs are allowed for non-local hosts"},
      {"http://localhost.evil.example/p", "only https URLs are allowed for non-local hosts"},
      {"ftp://policy.example/p", "unsupported URL scheme \"ftp\""},
      {"https:///p", "URL must include host"},
      {"https://", "URL must include host"},
      {"/relative/path", "URL must include host"},
      {"https://a b/", "invalid URL"},
  };
  for (const auto& c : cases) {
    auto st = checkPolicyURL(c.url);
    if (c.err == nullptr) {
      EXPECT_TRUE(st) << c.url << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.url;
      EXPECT_EQ(st.error().text(), c.err) << c.url;
    }
  }
}

// The loopback policy server of tests/policy_server.py, stopped by closing its standard input.
class PolicyServer {
 public:
  // With a certificate and key file the server speaks HTTPS.
  explicit PolicyServer(const std::string& cert = "", const std::string& key = "") {
    int in[2], out[2];
    // O_CLOEXEC drops the child's own copies of the pipe ends at exec, while the duplicates on 0
    // and 1 stay open. Were the child to keep the write end of its standard input, it would not
    // see the end of file when the test closes its side.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      // The script path is relative, so the tests depend on the working directory they are started
      // from.
      if (cert.empty()) {
        ::execl("/usr/bin/python3", "python3", "../../tests/policy_server.py", static_cast<char*>(nullptr));
      } else {
        ::execl("/usr/bin/python3", "python3", "../../tests/policy_server.py", cert.c_str(), key.c_str(),
                static_cast<char*>(nullptr));
      }
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    std::string port;
    // Blocks until the server has printed its port and a newline, or closed its output. If exec
    // fails, the child exits with 127, the pipe ends and port stays empty.
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') port += c;
    ::close(out[0]);
    base_ = (cert.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + port;
  }
  // The pipe must be closed before the wait: the server runs until its input ends, so waiting
  // first would hang.
  ~PolicyServer() {
    ::close(stdin_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::string url(const std::string& path) const { return base_ + path; }
  bool ok() const { return !base_.ends_with(":"); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string base_;
};

TEST(PolicyURL, DownloadsAgainstLoopbackServer) {
  PolicyServer server;
  ASSERT_TRUE(server.ok());
  std::stop_source stop;

  // Redirects and size sit exactly at their limits here, 10 hops and 1048576 bytes; the failures
  // below go one beyond each.
  for (const char* path : {"/yaml", "/json", "/redirect/10", "/size/1048576"}) {
    auto cfg = LoadConfigFromURL(stop.get_token(), server.url(path));
    ASSERT_TRUE(cfg) << path << ": " << cfg.error().text();
    EXPECT_TRUE(cfg->Token.empty());
    // The body of /size is there for its length, so its rules are not looked at.
    if (std::string(path) != "/size/1048576") {
      ASSERT_EQ(cfg->Rules.size(), 1u) << path;
      EXPECT_EQ(cfg->Rules[0]->Name, "deny-all");
      EXPECT_EQ(cfg->Rules[0]->Actions[0]->Type, "deny");
    }
  }

  struct Case {
    std::string path;
    std::string err;  // substring
  };
  // The redirect-to cases start from an accepted loopback address and fail on the target, which
  // shows that each hop is checked anew. In the ftp case the host is loopback and the scheme alone
  // is at fault. /tunnels shows that a policy may not carry other configuration keys.
  const Case cases[] = {
      {"/size/1048577", "policy is larger than 1048576 bytes"},
      {"/redirect/11", "stopped after 10 redirects"},
      {"/redirect-to?url=http://policy.example/p.yml", "only https URLs are allowed for non-local hosts"},
      {"/redirect-to?url=ftp://127.0.0.1/p", "unsupported URL scheme \"ftp\""},
      {"/status/404", "unexpected status: 404 Not Found"},
      {"/blank", "policy is empty"},
      {"/tunnels", "field tunnels not found"},
  };
  for (const auto& c : cases) {
    auto cfg = LoadConfigFromURL(stop.get_token(), server.url(c.path));
    ASSERT_FALSE(cfg) << c.path;
    EXPECT_NE(cfg.error().text().find(c.err), std::string::npos) << c.path << ": " << cfg.error().text();
  }

  // The stop is requested before the call, and /yaml loaded above, so the error can come only from
  // the cancellation.
  stop.request_stop();
  auto cancelled = LoadConfigFromURL(stop.get_token(), server.url("/yaml"));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text(), "context canceled");
}

TEST(PolicyURL, UntrustedCertificateIsRefused) {
  TempDir dir;
  const std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
  const std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                           "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(make.c_str()), 0);
  PolicyServer server(cert, key);
  ASSERT_TRUE(server.ok());
  auto cfg = LoadConfigFromURL(std::stop_token(), server.url("/yaml"));
  ASSERT_FALSE(cfg) << "a self-signed certificate must not be trusted";
  EXPECT_NE(cfg.error().text().find("certificate"), std::string::npos) << cfg.error().text();
}

TEST(PolicyURL, StrictDecoding) {
  struct Case {
    const char* doc;
    const char* err;  // nullptr: accepted
  };
  // Strictness ends at an action's config: "anything" passes there, while unknown keys at the top,
  // in a rule or in an action are refused by name.
  const Case cases[] = {
      {"rules: []", nullptr},
      {"{\"rules\": [{\"actions\": [{\"type\": \"deny\", \"config\": {\"anything\": 1}}]}]}", nullptr},
      {"rule: []", "field rule not found"},
      {"rules: [{name: a, actionz: []}]", "field actionz not found"},
      {"rules: [{actions: [{type: deny, extra: 1}]}]", "field extra not found"},
  };
  for (const auto& c : cases) {
    auto cfg = LoadConfigFromString(c.doc, /*strict=*/true);
    if (c.err == nullptr) {
      EXPECT_TRUE(cfg) << c.doc << ": " << cfg.error().text();
    } else {
      ASSERT_FALSE(cfg) << c.doc;
      EXPECT_NE(cfg.error().text().find(c.err), std::string::npos) << cfg.error().text();
    }
  }
}

}  // namespace
}  // namespace kivo::client

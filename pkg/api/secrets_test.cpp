/*
 * Checks the requests the secrets services put on the wire and the JSON their records read and
 * write, without a network. A fixture wires a real client to a fake transport, so a service call
 * runs through the client's own request building and answer decoding, and only the last hop is
 * replaced. Tests queue answers before a call and inspect the recorded requests or the decoded
 * result after it. The record tests compare exact JSON text, which makes key order, omitted keys
 * and explicit nulls part of what is checked.
 */
#include "pkg/api/secrets.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/api/client.hpp"
#include "pkg/core/server_error.hpp"

namespace kivo::api {
namespace {

// Records each request in call order and serves the queued answers first in, first out. One answer
// is used up per request, so a test must queue them in the order of its calls.
class FakeTransport : public netutil::HttpTransport {
 public:
  std::vector<netutil::HttpRequest> seen;
  std::vector<netutil::HttpResponse> answers;
  Result<netutil::HttpResponse> RoundTrip(const netutil::HttpRequest& req) override {
    seen.push_back(req);
    // With nothing queued, an empty JSON list comes back with status 200. The request test relies
    // on this: it discards the results, so it does not matter that an empty list does not fit
    // calls that expect a single record.
    if (answers.empty()) return netutil::HttpResponse{200, "HTTP/1.1", {}, "[]"};
    // Copies the answer out before the erase, which would leave a reference to the front element
    // pointing at something else.
    auto a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
};

// The transport is shared with the client, so a test can still queue answers and read requests
// after the client has been given it.
struct Fixture {
  std::shared_ptr<FakeTransport> fake = std::make_shared<FakeTransport>();
  std::unique_ptr<Client> client;
  Fixture() {
    // The base URL ends in a slash and the expected targets start without one, so a full URL is
    // the plain concatenation of the two.
    client = std::move(*Client::New("http://svc.test/", {WithUserApiKey("k")}));
    client->SetTransport(fake);
  }
};

// Finds the record's own to_json by argument type and returns the marshalled text. Comparing text
// instead of parsed JSON also catches a key that moved or is null where it should be absent.
template <class T>
std::string Text(const T& r) {
  json::Json j;
  to_json(j, r);
  return json::Marshal(j);
}

// Each call is followed at once by its expectation, because the two lists are matched by index
// further down. A new call added without its entry would shift the pairs after it and fail the
// size check.
TEST(SecretsServices, MethodsPathsQueriesAndBodies) {
  Fixture f;
  auto& s = f.client->Secrets;
  struct Want {
    std::string method, target, body;  // body "-" for none
  };
  std::vector<Want> want;
  // Zero-valued paging is still sent, as page=0&page_size=0, instead of being dropped.
  s.Project.List({});
  want.push_back({"GET", "v1/secrets/projects?page=0&page_size=0", "-"});
  s.Project.Add({"Shop", "", ""});
  want.push_back({"POST", "v1/secrets/projects", R"({"name":"Shop","slug":"","description":""})"});
  // The outer braces build the options struct and the inner ones its scope base. The empty project
  // still yields a `project=` key.
  s.Project.Get({{""}});
  want.push_back({"GET", "v1/secrets/projects/project?project=", "-"});
  // A space in a query value is written as a plus sign, so "p 1" becomes p+1.
  s.Project.Delete({{"p 1"}});
  want.push_back({"DELETE", "v1/secrets/projects/project?project=p+1", "-"});
  // Only one field is set. The other two must go out as null, not vanish from the body.
  SecretsProjectEditOptions edit;
  edit.Description = "d";
  s.Project.Edit({{"p"}}, edit);
  want.push_back({"POST", "v1/secrets/projects/project?project=p", R"({"name":null,"slug":null,"description":"d"})"});
  s.Project.ListConfigs({{"p"}});
  want.push_back({"GET", "v1/secrets/projects/project/configs?project=p", "-"});
  s.Environment.List({{}, ""});
  want.push_back({"GET", "v1/secrets/environments?page=0&page_size=0&project=", "-"});
  s.Environment.Add({{"p"}}, {"Dev", "dev", true});
  want.push_back({"POST", "v1/secrets/environments?project=p", R"({"name":"Dev","slug":"dev","personal_configs":true})"});
  // Query keys come out sorted by name, not in declaration order: the project is given first here,
  // yet environment precedes it in the URL.
  s.Environment.Get({{"p", "dev"}});
  want.push_back({"GET", "v1/secrets/environments/environment?environment=dev&project=p", "-"});
  s.Environment.Edit({{"p", "dev"}}, {});
  want.push_back({"POST", "v1/secrets/environments/environment?environment=dev&project=p",
                  R"({"name":null,"slug":null,"personal_configs":null})"});
  // The first paging value is the page size and the second the page number, so {2, 3} gives
  // page=3&page_size=2.
  s.Config.List({{2, 3}, "p", ""});
  want.push_back({"GET", "v1/secrets/configs?environment=&page=3&page_size=2&project=p", "-"});
  s.Config.Add({{"p", "dev"}}, {"dev_a", true});
  want.push_back({"POST", "v1/secrets/configs?environment=dev&project=p", R"({"name":"dev_a","is_locked":true})"});
  // Rename names its config and project in the body, so its URL has no query.
  s.Config.Rename({"new", "old", "p"});
  want.push_back({"POST", "v1/secrets/configs/config/rename", R"({"name":"new","config":"old","project":"p"})"});
  // A POST may carry no body at all; here the scope travels only in the query.
  s.Config.Unlock({{"p", "c"}});
  want.push_back({"POST", "v1/secrets/configs/config/unlock?config=c&project=p", "-"});
  s.Config.GetConfigSecrets({{"", ""}});
  want.push_back({"GET", "v1/secrets/configs/config/secrets?config=&project=", "-"});
  s.Config.GetConfigSecretNames({{"p", "c"}});
  want.push_back({"GET", "v1/secrets/configs/config/secrets/names?config=c&project=p", "-"});
  s.Config.DownloadConfigSecrets({{"p", "c"}, "env"});
  want.push_back({"GET", "v1/secrets/configs/config/secrets/download?config=c&format=env&project=p", "-"});
  s.Config.GetSelector({{"p"}});
  want.push_back({"GET", "v1/secrets/configs/selector?project=p", "-"});
  s.Config.ListLogs({{}, "p", "c"});
  want.push_back({"GET", "v1/secrets/configs/config/logs?config=c&page=0&page_size=0&project=p", "-"});
  s.ServiceToken.List({{}, "p", "c"});
  want.push_back({"GET", "v1/secrets/configs/config/service_tokens?config=c&page=0&page_size=0&project=p", "-"});
  s.ServiceToken.Add({{"p", "c"}}, {"ci", std::nullopt, "read"});
  want.push_back({"POST", "v1/secrets/configs/config/service_tokens?config=c&project=p",
                  R"({"description":"ci","duration":null,"access":"read"})"});
  s.ServiceToken.Delete(42);
  want.push_back({"DELETE", "v1/secrets/configs/config/service_tokens/42", "-"});

  // Must stop the test on a mismatch, since the loop indexes the recorded requests by the size of
  // the expected list.
  ASSERT_EQ(f.fake->seen.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& req = f.fake->seen[i];
    EXPECT_EQ(req.method, want[i].method) << i;
    EXPECT_EQ(req.url, "http://svc.test/" + want[i].target) << i;
    EXPECT_EQ(req.header.Get("Authorization"), "Bearer k") << i;
    if (want[i].body == "-") {
      EXPECT_FALSE(req.body) << i;
    } else {
      ASSERT_TRUE(req.body) << i;
      // The client ends a JSON body with a newline, which the expected strings leave out for
      // readability.
      EXPECT_EQ(*req.body, want[i].body + "\n") << i;
    }
  }
}

TEST(SecretsServices, DownloadGivesTheRawBodyAndErrorsGiveNoBytes) {
  Fixture f;
  // This body is not JSON, so the call succeeds only if the text bypasses decoding and is handed
  // over as it came.
  f.fake->answers.push_back({200, "HTTP/1.1", {}, "A=\"1\"\nB=\"x\"\n"});
  auto body = f.client->Secrets.Config.DownloadConfigSecrets({{"p", "c"}, "env"});
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_EQ(*body, "A=\"1\"\nB=\"x\"\n");

  f.fake->answers.push_back({404, "HTTP/1.1", {}, R"({"code":"NotFound","error":"Config not found"})"});
  Response resp;
  // The response is passed in to show that the HTTP status is filled in even when the call itself
  // fails.
  auto missing = f.client->Secrets.Config.DownloadConfigSecrets({{"p", "c"}, "env"}, &resp);
  ASSERT_FALSE(missing);
  // The typed error must be found before the next line dereferences it. Its description is taken
  // from the "error" key of the answer.
  ASSERT_NE(missing.error().find<core::ServerError>(), nullptr);
  EXPECT_EQ(missing.error().find<core::ServerError>()->ErrorDescription, "Config not found");
  EXPECT_EQ(resp.http.status, 404);
}

TEST(SecretsRecords, SecretMapReadsAndWritesInDeclaredOrder) {
  Fixture f;
  // The answer holds an unknown key, leaves several out and uses a non-UTC offset. Expected are,
  // in turn, that the extra key is ignored, absent fields keep their defaults, and the +03:00
  // offset is written back unchanged.
  f.fake->answers.push_back({200, "HTTP/1.1", {},
                             R"({"DB":{"id":1,"name":"DB","value":"v","visibility":"restricted","extra":1,
                               "reminder":null,"updated_at":"2025-02-03T04:05:06+03:00"}})"});
  auto m = f.client->Secrets.Config.GetConfigSecrets({{"p", "c"}});
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_EQ(m->count("DB"), 1u);
  const auto& s = m->at("DB");
  EXPECT_EQ(s.Visibility, "restricted");
  EXPECT_FALSE(s.Reminder);
  EXPECT_EQ(Text(s),
            R"({"id":1,"name":"DB","value":"v","fingerprint":"","value_type":"","visibility":"restricted",)"
            R"("override":false,"note":"","can_be_converged":false,"can_be_promoted":false,"reminder":null,)"
            R"("created_at":"0001-01-01T00:00:00Z","updated_at":"2025-02-03T04:05:06+03:00"})");
}

// Covers the two ways an unset field may appear: some keys are left out, others are written as
// null. A project without an owner writes null, while a token without one has no owner key.
TEST(SecretsRecords, OmittedAndNullKeys) {
  struct Case {
    std::string name, got, want;
  };
  SecretsConfig cfg;
  cfg.Slug = "dev";
  SecretsConfig withMissing = cfg;
  // The second value is an empty note, so the expected element has no note key.
  withMissing.MissingSecrets = {{"A", "", "string", "unmasked"}};
  withMissing.LastFetchAt = *text::Time::Parse("2025-01-01T00:00:00Z");
  ServiceToken tok;
  tok.ID = 5;
  SecretsConfigLog log;
  // The trailing false and the unset change request id both leave their keys out of the text.
  log.Diff = {{"A", "added", "", "x", false}};
  SecretsProject proj;
  proj.AccessLevel = "admin";
  std::vector<Case> cases = {
      {"config without lists",
       Text(cfg),
       R"({"id":0,"name":"","slug":"dev","is_locked":false,"is_root":false,"is_personal":false,"type":"",)"
       R"("environment":null,"created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z","last_fetch_at":null})"},
      {"config with a missing secret",
       Text(withMissing),
       R"({"id":0,"name":"","slug":"dev","is_locked":false,"is_root":false,"is_personal":false,"type":"",)"
       R"("environment":null,"missing_secrets":[{"name":"A","value_type":"string","visibility":"unmasked"}],)"
       R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z","last_fetch_at":"2025-01-01T00:00:00Z"})"},
      {"token without owner",
       Text(tok),
       R"({"id":5,"description":"","token":"","type":"","access":"","created_at":"0001-01-01T00:00:00Z",)"
       R"("last_used_at":null,"expire_at":null})"},
      {"log without change request",
       Text(log),
       R"({"id":0,"actor":null,"diff":[{"name":"A","type":"added","old_value":"","new_value":"x"}],)"
       R"("created_at":"0001-01-01T00:00:00Z"})"},
      {"project with access level",
       Text(proj),
       R"({"id":0,"name":"","slug":"","description":"","owner":null,"configs":0,"secrets":0,"pinned":false,)"
       R"("access_level":"admin","created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})"},
      {"change with only a name",
       Text(SecretsSecretChange{"A"}),
       R"({"name":"A","note":null,"original_name":null,"value":null,"original_value":null,"visibility":null,)"
       R"("original_visibility":null,"value_type":null,"original_value_type":null,"should_promote":null,)"
       R"("should_delete":null,"should_converge":null})"},
  };
  // A mismatch does not end the loop, so one run reports every failing case by name.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// A null group must decode to an empty optional while its items are still read, as in the second
// element.
TEST(SecretsRecords, SelectorGroupsDecode) {
  std::vector<SecretsConfigSelectorGroup> groups;
  auto s = codec::Unmarshal(
      R"([{"group":{"slug":"dev","name":"Development","initial_fetch_at":null},"items":[{"slug":"dev"},{"slug":"dev_x"}]},
          {"group":null,"items":[{"slug":"loose"}]}])",
      groups, "");
  ASSERT_TRUE(s) << s.error().text();
  ASSERT_EQ(groups.size(), 2u);
  ASSERT_TRUE(groups[0].Group);
  EXPECT_EQ(groups[0].Group->Name, "Development");
  EXPECT_FALSE(groups[0].Group->InitialFetchAt);
  EXPECT_EQ(groups[0].Items.size(), 2u);
  EXPECT_FALSE(groups[1].Group);
  EXPECT_EQ(groups[1].Items[0].Slug, "loose");
}

}  // namespace
}  // namespace kivo::api

/*
 * Drives a Client over a scripted transport instead of a network and checks what it sends and how
 * it reads the answers. A test queues answers, calls a client method and then looks at the
 * recorded request, the decoded result or the error text. Answers are consumed in call order, so
 * they must be queued in that order. The URL, escaping, query and response-checking helpers are
 * called directly, without a transport.
 */
#include "pkg/api/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/core/server_error.hpp"

namespace kivo::api {
namespace {

using ::testing::HasSubstr;

// Answers from a script and records what it was asked.
class FakeTransport : public netutil::HttpTransport {
 public:
  std::vector<netutil::HttpRequest> seen;
  std::vector<Result<netutil::HttpResponse>> answers;

  Result<netutil::HttpResponse> RoundTrip(const netutil::HttpRequest& req) override {
    // Recorded before an answer is picked, so a call that then fails still leaves its request to
    // inspect.
    seen.push_back(req);
    // With nothing queued, a 200 with an empty object lets a test that cares only about the
    // request skip the scripting.
    if (answers.empty()) return netutil::HttpResponse{200, "HTTP/1.1", {}, "{}"};
    // Copied before the erase, which would invalidate a reference to the front element.
    auto a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
};

netutil::HttpResponse Answer(int status, std::string body, std::vector<std::pair<std::string, std::string>> h = {}) {
  netutil::HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  for (auto& [k, v] : h) r.header.Add(k, v);
  return r;
}

// The test and the client share ownership of the fake, so `seen` can be read after the calls. The
// default base has a path of its own, so the expected URLs show that request paths are appended
// below `/api/`.
struct Fixture {
  std::shared_ptr<FakeTransport> fake = std::make_shared<FakeTransport>();
  std::unique_ptr<Client> client;
  explicit Fixture(std::vector<Option> opts = {}, std::string base = "http://svc.test/api/") {
    auto c = Client::New(base, opts);
    client = std::move(*c);
    client->SetTransport(fake);
  }
};

// Slashes at the seam collapse to one however many each side brings, while those of the scheme
// stay. An empty path still ends in a slash.
TEST(JoinURLPath, ExactlyOneSlash) {
  struct Case {
    std::string base, path, want;
  } cases[] = {
      {"https://a.test/", "/v1/x", "https://a.test/v1/x"},
      {"https://a.test///", "///v1/x", "https://a.test/v1/x"},
      {"https://a.test/api", "v1/x", "https://a.test/api/v1/x"},
      {"https://a.test", "", "https://a.test/"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinURLPath(c.base, c.path), c.want);
}

TEST(NewRequest, HeadersBodyAndQuery) {
  Fixture f({WithUserToken("tok en"), WithUserApiKey("k1"), WithUserCertificate("ssh-cert data\n")});
  json::Json body = {{"a", "<b>"}};
  Query q;  // encodes to nothing
  auto req = f.client->NewRequest("POST", "/v1/connect", &q, &body);
  ASSERT_TRUE(req);
  // A query object that encodes to nothing still adds the `?`; the null query further down adds
  // none.
  EXPECT_EQ(req->url, "http://svc.test/api/v1/connect?");
  ASSERT_TRUE(req->body);
  // The body has `<` and `>` escaped and ends in a newline, so a plain dump of the same JSON would
  // not match it.
  EXPECT_EQ(*req->body, "{\"a\":\"\\u003cb\\u003e\"}\n");
  EXPECT_EQ(req->header.Values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(req->header.Get("User-Agent"), "Kivo-Client/0.38.0");
  EXPECT_EQ(req->header.Get("X-Kivo-User-Token"), "tok en");
  EXPECT_EQ(req->header.Get("Authorization"), "Bearer k1");
  // The certificate goes out in base64 with its newline included: 14 bytes become 20 characters. A
  // raw line break could not stand in a header value.
  EXPECT_EQ(req->header.Get("X-User-Certificate"), "c3NoLWNlcnQgZGF0YQo=");

  auto get = f.client->NewRequest("GET", "v1/domains", nullptr, nullptr);
  ASSERT_TRUE(get);
  EXPECT_EQ(get->url, "http://svc.test/api/v1/domains");
  EXPECT_FALSE(get->body);
  EXPECT_FALSE(get->header.Has("Content-Type"));

  // A space in the method or a control character in the URL fails when the request is built,
  // before anything reaches the transport.
  EXPECT_FALSE(f.client->NewRequest("GE T", "v1", nullptr, nullptr));
  EXPECT_FALSE(f.client->NewRequest("GET", "v1/\n", nullptr, nullptr));
}

TEST(NewRequest, LaterOptionsReplaceEarlierHeadersAndEmptyValuesAreKept) {
  Fixture f({WithUserToken("first"), WithUserToken(""), WithUserApiKey("")});
  auto req = f.client->NewRequest("GET", "v1/internal/cli", nullptr, nullptr);
  ASSERT_TRUE(req);
  // One entry holding an empty string: the second token replaced the first instead of adding to
  // it, and an empty value does not remove the header.
  EXPECT_EQ(req->header.Values("X-Kivo-User-Token"), std::vector<std::string>{""});
  EXPECT_EQ(req->header.Get("Authorization"), "Bearer ");
  // The setter takes effect on requests built after it.
  f.client->SetUserCertificate("new");
  auto again = f.client->NewRequest("GET", "v1/internal/cli", nullptr, nullptr);
  EXPECT_EQ(again->header.Get("X-User-Certificate"), "bmV3");
}

// A segment that is exactly `.` or `..` is escaped because URL handling would resolve it as a
// directory step, while `...` is an ordinary name. Escaping works byte by byte, so the two UTF-8
// bytes of é give `%C3%A9`.
TEST(PathSegmentEscape, OnlyUnreservedBytesStay) {
  const std::pair<std::string, std::string> cases[] = {
      {"backup-job_1.x~", "backup-job_1.x~"}, {"", ""},         {".", "%2E"},        {"..", "%2E%2E"},
      {"...", "..."},                         {"a/b", "a%2Fb"}, {"a b+c", "a%20b%2Bc"}, {"\xc3\xa9", "%C3%A9"},
      {"?#&=%", "%3F%23%26%3D%25"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PathSegmentEscape(in), want) << in;
}

TEST(Query, SortedAndEscaped) {
  EXPECT_EQ(EncodeQuery(ToQuery(DomainListOptions{})), "page=0&page_size=0");
  // Keys come out sorted, so `a` precedes `z` despite the input order, and a space becomes `+`
  // here but `%20` in a path segment.
  EXPECT_EQ(EncodeQuery({{"z", "a b"}, {"a", "x&y=ü"}}), "a=x%26y%3D%C3%BC&z=a+b");
}

TEST(CheckResponse, ServiceErrors) {
  EXPECT_TRUE(checkResponse(Answer(204, "")));
  // The status alone decides here: the body is not JSON, yet 299 passes.
  EXPECT_TRUE(checkResponse(Answer(299, "nonsense")));

  auto nf = checkResponse(Answer(404, R"({"code":"NotFound","error":"User not found","request_id":"r-1"})"));
  ASSERT_FALSE(nf);
  EXPECT_EQ(nf.error().text(), "User not found\n  Code: NotFound\n  Request ID: r-1");
  const auto* se = nf.error().find<core::ServerError>();
  ASSERT_NE(se, nullptr);
  EXPECT_TRUE(se->IsPermanentError());

  // A body that is not JSON is quoted after the prefix and yields no ServerError, so code that
  // looks for one has to handle null.
  auto html = checkResponse(Answer(404, "<html>gone</html>"));
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().text(), "failed: <html>gone</html>");
  EXPECT_EQ(html.error().find<core::ServerError>(), nullptr);

  // The empty object parses but carries no message, so the text falls back to the status. A
  // ServerError is still attached, and unlike the 404 above it is not permanent.
  auto empty = checkResponse(Answer(500, "{}"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "Unexpected response code: 500 Internal Server Error");
  EXPECT_FALSE(empty.error().find<core::ServerError>()->IsPermanentError());

  auto blank = checkResponse(Answer(502, ""));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "failed: ");
}

TEST(DoRequest, PaginationValues) {
  Fixture f;
  // `x`, the empty value and `1.5` are not whole numbers; they give 0 and the call still succeeds.
  f.fake->answers.push_back(Answer(200, "[]", {{"X-Total", "41"}, {"X-Total-Pages", "3"}, {"X-Per-Page", "x"},
                                               {"X-Page", ""}, {"X-Next-Page", "2"}, {"X-Prev-Page", "1.5"}}));
  Response resp;
  auto list = f.client->Domain.List({}, &resp);
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(resp.TotalItems, 41);
  EXPECT_EQ(resp.TotalPages, 3);
  EXPECT_EQ(resp.ItemsPerPage, 0);
  EXPECT_EQ(resp.CurrentPage, 0);
  EXPECT_EQ(resp.NextPage, 2);
  EXPECT_EQ(resp.PreviousPage, 0);
  EXPECT_EQ(f.fake->seen[0].url, "http://svc.test/api/v1/domains?page=0&page_size=0");
}

TEST(DoRequest, BodiesAndTargets) {
  Fixture f;
  // A DELETE ignores the answer's body; a decoding call fails on an empty one.
  f.fake->answers.push_back(Answer(204, ""));
  f.fake->answers.push_back(Answer(200, ""));
  f.fake->answers.push_back(Answer(200, "raw bytes"));
  Response resp;
  EXPECT_TRUE(f.client->Domain.Delete(-12, &resp));
  EXPECT_EQ(resp.http.status, 204);
  EXPECT_EQ(f.fake->seen[0].method, "DELETE");
  EXPECT_EQ(f.fake->seen[0].url, "http://svc.test/api/v1/domains/-12");
  EXPECT_FALSE(f.fake->seen[0].body);

  auto user = f.client->InternalCli.CurrentUser();
  ASSERT_FALSE(user);
  EXPECT_EQ(user.error().text(), "unexpected end of JSON input");

  std::string sink;
  auto req = f.client->NewRequest("GET", "v1/file", nullptr, nullptr);
  // A sink gets the body bytes as they are, with no JSON parsing, and appending keeps the check
  // independent of how many pieces arrive.
  EXPECT_TRUE(f.client->DoRequest(*req, Target::Sink([&](std::string_view b) { sink += b; })));
  EXPECT_EQ(sink, "raw bytes");
}

TEST(DoRequest, TransportFailureNamesTheCall) {
  Fixture f;
  f.fake->answers.push_back(Fail(Error("dial tcp 127.0.0.1:9: connect: connection refused")));
  Response resp;
  // A marker that no answer would set, to show that a failed round trip leaves the caller's
  // Response untouched.
  resp.http.status = -1;
  auto s = f.client->InternalCli.GetSettings(&resp);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(),
            "Get \"http://svc.test/api/v1/internal/cli/settings\": dial tcp 127.0.0.1:9: connect: connection refused");
  EXPECT_EQ(resp.http.status, -1);  // no answer, no Response
}

TEST(Connect, KivoSetsTheProtocolVersionAndSendsTheRecord) {
  Fixture f;
  f.fake->answers.push_back(Answer(200, R"({"token":"otp","address":"n1:22"})"));
  ConnectOptions o;
  o.TunnelID = 77;
  auto c = f.client->Connect.Kivo(&o);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Token, "otp");
  EXPECT_EQ(o.ClientVersion, 2);  // in the caller's record
  ASSERT_TRUE(f.fake->seen[0].body);
  EXPECT_THAT(*f.fake->seen[0].body, HasSubstr(R"("client_version":2,)"));
  // The trailing comma holds because proxy_protocol follows in the declared key order and is not
  // marked for omission.
  EXPECT_THAT(*f.fake->seen[0].body, HasSubstr(R"("tunnel_id":77,)"));

  f.fake->answers.push_back(Answer(200, "{}"));
  // Called without options, it still sends a record: an absent license becomes null, while the
  // empty tunnel_id is left out.
  ASSERT_TRUE(f.client->Connect.Kivo());
  EXPECT_THAT(*f.fake->seen[1].body, HasSubstr(R"("license":null,)"));
  EXPECT_THAT(*f.fake->seen[1].body, ::testing::Not(HasSubstr("tunnel_id")));
}

// Each call is followed by its expected method and path, so `want` grows in step with the fake's
// `seen`. Results are ignored; with no answers queued, the calls get the default one.
TEST(Services, MethodsAndPaths) {
  Fixture f;
  auto& c = *f.client;
  std::vector<std::pair<std::string, std::string>> want;
  auto expect = [&](const char* method, const char* path) { want.emplace_back(method, std::string("http://svc.test/api/") + path); };
  c.InternalCli.CurrentUser();
  expect("GET", "v1/internal/cli");
  c.InternalCli.PublicKeyPermissions({"ssh-ed25519 AAA"});
  expect("POST", "v1/internal/cli/public_key/permissions");
  c.InternalCli.GetPrivateKey();
  expect("GET", "v1/internal/cli/private_key");
  c.System.GetSettings();
  expect("GET", "v1/system/settings");
  c.System.GetIPs();
  expect("GET", "v1/system/ips");
  c.ApiKey.Delete(5);
  expect("DELETE", "v1/api_keys/5");
  c.Endpoint.Add({"ru", "db"});
  expect("POST", "v1/endpoints");
  c.Tunnel.List({});
  expect("GET", "v1/tunnels?page=0&page_size=0");
  c.Session.List();
  expect("GET", "v1/sessions");
  c.Monitor.Get("backup-job");
  expect("GET", "v1/monitors/backup-job");
  c.Monitor.List({});
  expect("GET", "v1/monitors?page=0&page_size=0");
  c.Monitor.LogsPresignURL("m1", {7});
  expect("POST", "v1/monitors/m1/logs/presign");
  c.Monitor.LogsUploadComplete("m1", {7});
  expect("POST", "v1/monitors/m1/logs/upload_complete");
  c.SSHSession.UploadComplete({"s1"});
  expect("POST", "v1/ssh_sessions/upload_complete");
  c.Bastion.InternalClient.GetCertificateRequest("req-1");
  expect("GET", "v1/bastion/internal/client/certificate_requests/req-1");
  c.Bastion.InternalClient.CertificateRotate();
  expect("POST", "v1/bastion/internal/client/certificate/rotate");
  // A monitor key stays one path segment whatever it holds.
  c.Monitor.Get("a/../b?x#y");
  expect("GET", "v1/monitors/a%2F..%2Fb%3Fx%23y");
  c.Monitor.LogsPresignURL("..", {7});
  expect("POST", "v1/monitors/%2E%2E/logs/presign");
  c.Monitor.LogsUploadComplete("k y%", {7});
  expect("POST", "v1/monitors/k%20y%25/logs/upload_complete");
  // Fatal on a mismatch, so the loop and the fixed indexes below stay within `seen`.
  ASSERT_EQ(f.fake->seen.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(f.fake->seen[i].method, want[i].first) << i;
    EXPECT_EQ(f.fake->seen[i].url, want[i].second) << i;
  }
  // Index 11 is the presign call for `m1` and 15 the rotate call; adding or removing a call before
  // them shifts both.
  EXPECT_EQ(*f.fake->seen[11].body, "{\"event_id\":7}\n");
  EXPECT_FALSE(f.fake->seen[15].body);  // rotate sends no record
}

TEST(New, EmptyBaseMeansTheServiceAddress) {
  auto c = Client::New("");
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->BaseURL(), kDefaultBaseURL);
}

}  // namespace
}  // namespace kivo::api

/*
 * Pins down the text, the JSON form and the permanence rule of the service error record. The
 * records are built directly, rendered or wrapped, and compared with exact strings, so a changed
 * separator, key order or escape shows up here. Parsing is checked by a round trip and by bodies
 * that must be refused.
 */
#include "pkg/core/server_error.hpp"

#include <gtest/gtest.h>

namespace kivo::core {
namespace {

TEST(ServerError, Text) {
  struct Case {
    const char* name;
    ServerError se;
    std::string want;
  };
  // The second case shows that an empty description still leaves its place: the text then starts
  // with the newline of the code line.
  const Case cases[] = {
      {"description only", {.ErrorDescription = "tunnel not found"}, "tunnel not found"},
      {"empty description with code", {.ErrorCode = "NotFound"}, "\n  Code: NotFound"},
      {"details with and without environment",
       {.ErrorCode = "BadRequest",
        .ErrorDescription = "invalid input",
        .Errors = {{.Name = "name", .Environment = "prod", .Message = "is taken"},
                   {.Name = "port", .Message = "out of range"}},
        .DocumentationURL = "https://docs.example/e",
        .RequestID = "req-1"},
       "invalid input\n"
       "  - name: is taken (environment prod)\n"
       "  - port: out of range\n"
       "  Code: BadRequest\n"
       "  Details: https://docs.example/e\n"
       "  Request ID: req-1"},
      {"request id without code", {.ErrorDescription = "boom", .RequestID = "r"}, "boom\n  Request ID: r"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.se.Error(), c.want) << c.name;
}

TEST(ServerError, Permanence) {
  // The third row holds near misses of listed codes, differing in case, an inner space or a
  // trailing space, none of which may match.
  const std::pair<const char*, bool> cases[] = {
      {"NotFound", true},         {"Forbidden", true},        {"BadRequest", true},
      {"Unauthorized", true},     {"PaymentRequired", true},  {"UpgradeRequired", true},
      {"paymentrequired", false}, {"Upgrade Required", false}, {"NotFound ", false},
      {"", false},                {"InternalError", false},   {"TooManyRequests", false},
  };
  for (const auto& [code, want] : cases) {
    ServerError se{.ErrorCode = code};
    EXPECT_EQ(se.IsPermanentError(), want) << code;
  }
}

TEST(ServerError, FoundInWrappedChain) {
  ServerError se{.ErrorCode = "Forbidden", .ErrorDescription = "no access"};
  Error err = AsError(se).wrap("Failed to create tunnel").wrap("outer");
  // Each wrap puts its text and ": " in front, so the last wrap comes first, while the record's
  // own lines stay at the end.
  EXPECT_EQ(err.text(), "outer: Failed to create tunnel: no access\n  Code: Forbidden");
  const auto* found = err.find<ServerError>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->ErrorDescription, "no access");
  EXPECT_TRUE(IsPermanentError(err));
  EXPECT_FALSE(IsPermanentError(Error("plain")));
  // Carrying a record is not enough: "Internal" is found through the wrap but is not a permanent
  // code.
  EXPECT_FALSE(IsPermanentError(AsError({.ErrorCode = "Internal"}).wrap("x")));
}

TEST(ServerError, JSONKeysAndOmission) {
  EXPECT_EQ(MarshalServerError({}), R"({"code":"","error":""})");
  ServerError full{.ErrorCode = "BadRequest",
                   .ErrorDescription = "bad <input>",
                   .Errors = {{.Name = "n", .Environment = "e", .Message = "m"}, {.Name = "x", .Message = "y"}},
                   .DocumentationURL = "https://d",
                   .RequestID = "id"};
  EXPECT_EQ(MarshalServerError(full),
            R"({"code":"BadRequest","error":"bad \u003cinput\u003e","errors":[{"name":"n","environment":"e","error":"m"},)"
            R"({"name":"x","error":"y"}],"documentation_url":"https://d","request_id":"id"})");
}

TEST(ServerError, ParseRoundTrip) {
  ServerError full{.ErrorCode = "BadRequest",
                   .ErrorDescription = "bad",
                   .Errors = {{.Name = "n", .Environment = "e", .Message = "m"}},
                   .DocumentationURL = "https://d",
                   .RequestID = "id"};
  auto back = UnmarshalServerError(MarshalServerError(full));
  ASSERT_TRUE(back) << back.error().text();
  // Every field of the record is filled, so comparing the two texts covers all of them.
  EXPECT_EQ(back->Error(), full.Error());

  // An unknown key is ignored, and a null request id reads like a missing one.
  auto partial = UnmarshalServerError(R"({"error":"only","extra":1,"request_id":null})");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->Error(), "only");

  // These cover text that does not parse, valid JSON that is no object, and objects whose fields
  // have the wrong type.
  for (const char* bad : {"", "[]", "\"x\"", "{\"code\":5}", "{\"errors\":{}}", "<html>"}) {
    EXPECT_FALSE(UnmarshalServerError(bad)) << bad;
  }
}

}  // namespace
}  // namespace kivo::core

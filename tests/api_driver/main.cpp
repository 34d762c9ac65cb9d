// Test-only driver of the API client: one operation per run against the address given, the
// answer as JSON on stdout, "Error: <text>" on stderr with status 1. Not part of kivo.
//
//   kivo_api_driver --addr URL [--token T] [--api-key K] [--cert C] [--retry] [--timeout 30s]
//                   [--trace] OP [ARG]
//   OP: whoami, settings, system-settings, ips, connect [JSON], monitor KEY, monitors,
//       presign KEY EVENT, domains, domain-delete ID, sessions
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "lib/log/log.hpp"
#include "lib/text/duration.hpp"
#include "pkg/api/client.hpp"

using namespace kivo;

namespace {

// Prints a successful result as one line of JSON on stdout and returns 0, or the error text on
// stderr and returns 1. main returns this value directly as the exit status.
template <class T>
int Print(const Result<T>& r) {
  if (!r) {
    std::cerr << "Error: " << r.error().text() << "\n";
    return 1;
  }
  json::Json j;
  // Chosen at compile time: a T that has its own to_json is converted whole, anything else is
  // treated as a range whose items are converted one by one.
  if constexpr (requires { to_json(j, *r); }) {
    to_json(j, *r);
  } else {
    // Set to an array before the loop so that an empty list still prints as an array.
    j = json::Json::array();
    for (const auto& item : *r) {
      json::Json one;
      to_json(one, item);
      j.push_back(one);
    }
  }
  std::cout << json::Marshal(j) << "\n";
  return 0;
}

// Counterpart of Print for outcomes that carry no value, with the same exit statuses; success
// prints a bare "ok" instead of JSON.
int PrintStatus(const Status& s) {
  if (!s) {
    std::cerr << "Error: " << s.error().text() << "\n";
    return 1;
  }
  std::cout << "ok\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string addr;
  std::vector<api::Option> opts;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances i past the value it returns, so the loop doesn't see that value as an argument. A
    // flag that comes last gets an empty string.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--addr") addr = next();
    else if (a == "--token") opts.push_back(api::WithUserToken(next()));
    else if (a == "--api-key") opts.push_back(api::WithUserApiKey(next()));
    else if (a == "--cert") opts.push_back(api::WithUserCertificate(next()));
    else if (a == "--retry") opts.push_back(api::WithRetry());
    else if (a == "--timeout") {
      auto d = text::ParseDuration(next());
      if (!d) {
        std::cerr << d.error().text() << "\n";
        return 2;
      }
      opts.push_back(api::WithTimeout(*d));
    } else if (a == "--trace") {
      log::SetLevel(log::Level::Trace);
    } else {
      // Anything unrecognised lands here, so options may stand before or after OP. A misspelled
      // flag placed before OP becomes rest[0] and ends as an unknown operation with status 2.
      rest.push_back(a);
    }
  }
  if (rest.empty()) {
    std::cerr << "usage: kivo_api_driver --addr URL [options] OP [ARG]\n";
    return 2;
  }
  auto client = api::Client::New(addr, opts);
  if (!client) return PrintStatus(Fail(client.error()));
  // The first dereference opens the Result, the second the pointer inside it. The client variable
  // must outlive c.
  api::Client& c = **client;
  const std::string& op = rest[0];
  const std::string arg = rest.size() > 1 ? rest[1] : "";

  if (op == "whoami") {
    auto u = c.InternalCli.CurrentUser();
    // Print is reached only with an error here, so it reports the failure and returns 1; a user
    // that was found is printed through String() instead of as JSON.
    if (!u) return Print(u);
    std::cout << u->String() << "\n";
    return 0;
  }
  if (op == "settings") return Print(c.InternalCli.GetSettings());
  if (op == "system-settings") return Print(c.System.GetSettings());
  if (op == "ips") return Print(c.System.GetIPs());
  if (op == "connect") {
    if (arg.empty()) return Print(c.Connect.Kivo());
    api::ConnectOptions o;
    if (auto s = api::codec::Unmarshal(arg, o, ""); !s) return PrintStatus(s);
    return Print(c.Connect.Kivo(&o));
  }
  if (op == "monitor") return Print(c.Monitor.Get(arg));
  if (op == "monitors") {
    api::Response resp;
    auto r = c.Monitor.List({}, &resp);
    // The paging figures go to stderr so that stdout holds nothing but the JSON list.
    if (r) std::cerr << "total " << resp.TotalItems << " page " << resp.CurrentPage << "\n";
    return Print(r);
  }
  // The event number is the third word: "presign KEY 5" makes rest[2] "5", and without it 0 is
  // passed.
  if (op == "presign") return Print(c.Monitor.LogsPresignURL(arg, {rest.size() > 2 ? std::stoll(rest[2]) : 0}));
  if (op == "domains") return Print(c.Domain.List({}));
  if (op == "domain-delete") return PrintStatus(c.Domain.Delete(std::stoll(arg)));
  if (op == "sessions") return Print(c.Session.List());
  std::cerr << "unknown operation " << op << "\n";
  return 2;
}

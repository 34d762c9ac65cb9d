// Usage analytics: one process-wide sender whose payload (build, platform, command path, coding
// agent, option events) is posted once per run to "<base>/v1/analytics", fire and forget.
//
//   analytics::SetupAnalytics(settings().analytics_addr);   // start-up, main thread
//   analytics::AddFlag("install-method", method);
//   analytics::SetCommand("kivo http");
//   analytics::SendAsync();                                 // returns at once
//
// All AddFlag/SetCommand calls happen on the main thread before SendAsync; a send encodes the
// payload when it starts and never touches shared state afterwards.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/text/json.hpp"
#include "pkg/api/records.hpp"

namespace kivo::analytics {

// Creates the process-wide sender for the endpoint "<base>/v1/analytics" (the base as given).
void SetupAnalytics(std::string_view base);

// Records the event {type "flag", key, value}; value is a text, boolean or integer.
void AddFlag(std::string key, json::Json value);

// Records the invoked command path ("kivo http").
void SetCommand(std::string path);

// Starts one send on its own thread and returns at once. Nothing waits for it.
void SendAsync();

// The send itself: POST of the payload, cut off after 500 ms; every failure is silent.
void Send();

// The coding agent's name from the environment, or "".
std::string detectCodingAgent();
// The same over an environment reader (nullopt: unset).
std::string detectCodingAgent(const std::function<std::optional<std::string>(std::string_view)>& getenv);

// The operating system and processor architecture this program was built for, as lower-case
// words ("linux", "amd64", "arm64", "386", "mips", "mipsle", ...).
std::string_view BuildOS();
std::string_view BuildArch();

// The sender's state, for tests and the trace line.
std::string EndpointURL();
api::AnalyticsPayload Payload();

// Joins every send that has ended; true when none is still running.
bool SendsFinished();

// Called by the entry point just before it returns from main. A send that started is given up
// to 250 ms to write its request (never to wait for the answer). While a send still runs (it may
// sit in a TLS handshake inside libcurl) the process must not run static destructors or atexit
// handlers, which would tear down the libraries under it: then stdio is flushed and the process
// ends here with `code`. Otherwise it returns and main returns normally.
void ExitNowIfSending(int code);

}  // namespace kivo::analytics

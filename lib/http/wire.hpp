// Internal to lib/http: bits of the wire format shared by the server and the client.
#pragma once

#include <string>
#include <string_view>

#include "lib/http/header.hpp"

namespace kivo::http::detail {

// Appends "Name: value\r\n" for each field; CR and LF inside names or values become spaces so a
// value can never start a new field or end the header early.
void AppendFields(std::string& out, const Header& h);
void AppendField(std::string& out, std::string_view name, std::string_view value);
// The current time in the IMF-fixdate form of the Date header, cached per second.
std::string_view HttpDate();
// Removes hop-by-hop fields: those named by Connection, and the standard list.
void RemoveHopHeaders(Header& h);
bool ValidMethod(std::string_view m);

}  // namespace kivo::http::detail

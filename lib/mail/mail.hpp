// Internet-message headers (RFC 5322 header section) and MIME encoded words (RFC 2047).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace kivo::mail {

struct Field {
  std::string name;   // as written
  std::string value;  // unfolded: each line break of a folded field becomes one blank; trimmed
};

// The header section of a message, fields in the order of the message.
class Header {
 public:
  const std::vector<Field>& Fields() const { return fields_; }
  // Values of a field name, compared without regard to letter case, in message order.
  std::vector<std::string> Values(std::string_view name) const;
  // Each field name once (the spelling of its first occurrence), in order of first occurrence.
  std::vector<std::string> Names() const;
  void Add(Field f) { fields_.push_back(std::move(f)); }

 private:
  std::vector<Field> fields_;
};

// Reads the header section: the lines up to the first empty line (CR LF or LF line ends), or to
// the end when there is none. Fails on a line that is neither a field nor a continuation, on a
// continuation before any field, and on an empty name or one with characters outside printable
// US-ASCII (blanks before the colon are allowed and dropped).
Result<Header> ReadHeader(std::string_view message);

// Decodes the RFC 2047 encoded words of a header value (B and Q, charsets UTF-8, ISO-8859-1 and
// US-ASCII, giving UTF-8); blanks between two adjacent encoded words disappear. A word in any
// other charset leaves the whole value as it is; a malformed word stays as written while the rest
// is decoded.
std::string DecodeHeaderValue(std::string_view value);

}  // namespace kivo::mail

// Header fields, status texts and content sniffing: the small, Boost-free part of the HTTP layer.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::http {

// "content-type" -> "Content-Type": first letter and every letter after '-' upper case, the rest
// lower case. A name holding a byte that is not a token character (space, ':', non-ASCII) comes
// back unchanged, so odd names are never merged with valid ones.
std::string CanonicalHeaderKey(std::string_view name);

// Header fields in arrival order. Names are stored canonical; lookups canonicalise their argument,
// so Get("content-type") finds "Content-Type".
class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // First value of the name, empty when absent.
  std::string_view Get(std::string_view name) const;
  // All values of the name, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replace all values of the name by one value.
  void Set(std::string_view name, std::string_view value);
  // Append a value.
  void Add(std::string_view name, std::string_view value);
  // Remove all values of the name.
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }
  bool Empty() const { return fields_.empty(); }
  std::size_t Size() const { return fields_.size(); }

  // Adds a field whose name is taken as already canonical (parsers use this after canonicalising).
  void AddCanonical(std::string name, std::string value) {
    room();
    fields_.emplace_back(std::move(name), std::move(value));
  }

  const std::vector<Field>& Fields() const { return fields_; }
  std::vector<Field>& MutableFields() { return fields_; }
  // Name -> values, names sorted: the map form records and JSON use.
  std::map<std::string, std::vector<std::string>> Map() const;

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  // Room for a usual request's or response's fields at the first one: growing one by one moved
  // every field several times per message.
  void room() {
    if (fields_.capacity() == 0) fields_.reserve(kUsualFields);
  }
  static constexpr std::size_t kUsualFields = 8;
  std::vector<Field> fields_;
};

// True when `value` (a comma-separated header value such as Connection's) holds `token`, ignoring
// ASCII case and surrounding blanks.
bool HeaderValuesContainToken(const Header& h, std::string_view name, std::string_view token);

// The standard reason phrase of a status code ("Not Found"), empty for unknown codes.
std::string_view StatusText(int code);

// The media type of `data` by the WHATWG sniffing rules (the subset the common web servers use);
// looks at most at the first 512 bytes. Always returns a valid type, "application/octet-stream"
// when nothing else fits.
std::string_view DetectContentType(std::string_view data);

}  // namespace kivo::http

/*
 * Implements the header field list, the status texts and the guessing of a media type from
 * content. Fields sit in a vector in the order they were added, and Set and Add store names in
 * canonical form, so a look-up brings the wanted name into that form once and then compares plain
 * bytes. Key does this conversion for the look-ups and changes alike. The sniffing half is
 * separate: DetectContentType cuts the data to a short sample, finds its first non-blank byte and
 * tries an ordered table of signatures through matchSig.
 */
#include "lib/http/header.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace kivo::http {
namespace {

// Every field name of every request passes here: a table, not a search of the separators.
constexpr std::array<bool, 256> kTokenByte = [] {
  std::array<bool, 256> t{};
  constexpr std::string_view separators = "()<>@,;:\\\"/[]?={}";
  // Covers the visible ASCII characters only; blanks, control bytes, DEL and everything from 0x80
  // up keep the initial false.
  for (int c = 0x21; c < 0x7f; ++c) t[c] = separators.find(static_cast<char>(c)) == std::string_view::npos;
  return t;
}();

// The parameter is unsigned because a plain char of 0x80 or more may be negative and would index
// before the table. Callers cast for the same reason.
bool isTokenByte(unsigned char c) { return kTokenByte[c]; }

// ASCII only and independent of the locale; other bytes pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// True means CanonicalHeaderKey would return the same text, so the two must follow the same rules.
// "Content-Type" passes and "content-type" fails at its first letter. A false for a name with an
// invalid byte further on costs only a needless copy.
bool isCanonical(std::string_view name) {
  bool up = true;
  for (char c : name) {
    if (!isTokenByte(static_cast<unsigned char>(c))) return true;  // left as is anyway
    if (up ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) return false;
    up = c == '-';
  }
  return true;
}

// The canonical form of `name`, copied only when it differs (most names arrive canonical).
class Key {
 public:
  explicit Key(std::string_view name) {
    if (isCanonical(name)) {
      // Borrows the caller's characters, so a Key must not outlive the name it was built from. In
      // the other branch view_ points into own_, and a copied Key would still view the string of
      // its source; use it as a local.
      view_ = name;
    } else {
      own_ = CanonicalHeaderKey(name);
      view_ = own_;
    }
  }
  std::string_view view() const { return view_; }

 private:
  std::string own_;
  std::string_view view_;
};

// The first field whose name has the size of `name` (the canonical form keeps the size): most
// look-ups miss, and a miss then costs neither the canonical check nor a comparison.
std::vector<Header::Field>::const_iterator firstOfSize(const std::vector<Header::Field>& fields, std::string_view name) {
  return std::find_if(fields.begin(), fields.end(), [n = name.size()](const Header::Field& f) { return f.first.size() == n; });
}

}  // namespace

// Upper-cases the first letter and each letter right after a dash and lower-cases the rest:
// "x-forwarded-for" becomes "X-Forwarded-For" and "ETAG" becomes "Etag". One invalid byte anywhere
// leaves the entire name untouched, which is why the check runs before any change.
std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name)
    if (!isTokenByte(static_cast<unsigned char>(c))) return std::string(name);
  std::string out(name);
  bool up = true;
  for (char& c : out) {
    c = up ? upper(c) : lower(c);
    up = c == '-';
  }
  return out;
}

// Returns the first matching value as a view into the stored field, so it holds only until the
// header is changed. An absent field and an empty value both give an empty view; Has tells them
// apart.
std::string_view Header::Get(std::string_view name) const {
  auto from = firstOfSize(fields_, name);
  if (from == fields_.end()) return {};
  Key k(name);
  std::string_view key = k.view();
  // Starting at `from` skips nothing relevant, as the fields before it have names of another
  // length.
  for (auto it = from; it != fields_.end(); ++it)
    if (it->first == key) return it->second;
  return {};
}

// Returns copies in field order, which stay valid when the header changes later.
std::vector<std::string> Header::Values(std::string_view name) const {
  Key k(name);
  std::string_view key = k.view();
  std::vector<std::string> out;
  for (const auto& f : fields_)
    if (f.first == key) out.push_back(f.second);
  return out;
}

bool Header::Has(std::string_view name) const {
  if (firstOfSize(fields_, name) == fields_.end()) return false;
  Key k(name);
  std::string_view key = k.view();
  for (const auto& f : fields_)
    if (f.first == key) return true;
  return false;
}

// Overwrites the first field of that name in place, drops its later duplicates and closes the gaps
// in a single pass. With fields A, B, A, C, setting A keeps indexes 0 and 1, skips 2, moves C from
// 3 to 2 and shrinks the list to three. A name not found is appended.
void Header::Set(std::string_view name, std::string_view value) {
  Key k(name);
  std::string_view key = k.view();
  bool placed = false;
  std::size_t out = 0;
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].first == key) {
      if (placed) continue;
      fields_[i].second.assign(value);
      placed = true;
    }
    // The test avoids moving a field onto itself, which could lose its strings.
    if (out != i) fields_[out] = std::move(fields_[i]);
    ++out;
  }
  fields_.resize(out);
  if (!placed) {
    room();
    fields_.emplace_back(std::string(key), std::string(value));
  }
}

// Existing fields of the same name stay, and the new one goes last, so Get still returns the
// earlier value.
void Header::Add(std::string_view name, std::string_view value) {
  Key k(name);  // most names arrive canonical: copied once, not rebuilt
  room();
  fields_.emplace_back(std::string(k.view()), std::string(value));
}

void Header::Del(std::string_view name) {
  Key k(name);
  std::string_view key = k.view();
  std::erase_if(fields_, [&](const Field& f) { return f.first == key; });
}

// Values of one name keep their order, but the order between different names is replaced by
// sorting.
std::map<std::string, std::vector<std::string>> Header::Map() const {
  std::map<std::string, std::vector<std::string>> m;
  for (const auto& f : fields_) m[f.first].push_back(f.second);
  return m;
}

// Looks through every field of that name, since a list may be spread over several. "keep-alive,
// Upgrade" is split at the comma, the blank before "Upgrade" is trimmed, and it then equals the
// token "upgrade" regardless of case.
bool HeaderValuesContainToken(const Header& h, std::string_view name, std::string_view token) {
  Key k(name);
  std::string_view key = k.view();
  for (const auto& f : h) {
    if (f.first != key) continue;
    std::string_view v = f.second;
    while (!v.empty()) {
      auto comma = v.find(',');
      // Without a comma, npos makes this the whole rest, and the loop breaks after checking it.
      std::string_view part = v.substr(0, comma);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      if (iequals(part, token)) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Unknown codes give an empty text. The views refer to string literals and never expire.
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// ---- content sniffing ----
namespace {

bool isWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }
// Bytes that mark data as binary for the text test.
bool isTT(unsigned char c) {
  // Tab, line feed, form feed, carriage return and escape (0x1b) are left out, and so are bytes
  // from 0x80 up, so UTF-8 text is not taken for binary.
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

// A mask must be as long as its pattern, because matching walks the mask and indexes both. Only
// Masked reads skip_ws; Html and Text start at the first non-blank byte whatever it says.
struct Sig {
  enum Kind { Exact, Masked, Html, Mp4, Text } kind;
  std::string_view pat;
  std::string_view mask;
  bool skip_ws;
  std::string_view ct;
};

using namespace std::string_view_literals;

// first_non_ws must not exceed data.size(), or remove_prefix would be undefined; the caller's scan
// stops at the end of the data.
bool matchSig(const Sig& s, std::string_view data, std::size_t first_non_ws) {
  switch (s.kind) {
    case Sig::Exact:
      return data.substr(0, s.pat.size()) == s.pat && data.size() >= s.pat.size();
    case Sig::Masked: {
      if (s.skip_ws) data.remove_prefix(first_non_ws);
      if (data.size() < s.mask.size()) return false;
      // A zero mask byte accepts any data byte but needs a zero in the pattern too. In the
      // "RIFF....WEBPVP" entry this skips the four bytes at offsets 4 to 7.
      for (std::size_t i = 0; i < s.mask.size(); ++i)
        if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(s.mask[i])) !=
            static_cast<unsigned char>(s.pat[i]))
          return false;
      return true;
    }
    case Sig::Html: {
      data.remove_prefix(first_non_ws);
      // One byte more than the tag is needed, for the terminator checked below.
      if (data.size() < s.pat.size() + 1) return false;
      for (std::size_t i = 0; i < s.pat.size(); ++i) {
        unsigned char b = s.pat[i];
        unsigned char d = data[i];
        // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). It is done only where the pattern
        // has a letter, so '<', '!' and digits must match exactly.
        if (b >= 'A' && b <= 'Z') d &= 0xDF;
        if (b != d) return false;
      }
      unsigned char next = data[s.pat.size()];
      // The terminator keeps "<B" from matching "<BODY>" or "<BR>".
      return next == ' ' || next == '>';
    }
    case Sig::Mp4: {
      if (data.size() < 12) return false;
      // The box size is big-endian; the uint8_t casts stop high bytes from being sign-extended
      // into the result.
      uint32_t box = (uint32_t(uint8_t(data[0])) << 24) | (uint32_t(uint8_t(data[1])) << 16) |
                     (uint32_t(uint8_t(data[2])) << 8) | uint32_t(uint8_t(data[3]));
      // The whole box must lie within the sample, which also keeps the brand loop inside the data.
      if (data.size() < box || box % 4 != 0) return false;
      if (data.substr(4, 4) != "ftyp") return false;
      // Brands are four bytes apart: a box of 24 has them at 8, 16 and 20. Three characters are
      // compared, so "mp41" and "mp42" both match.
      for (uint32_t st = 8; st < box; st += 4) {
        if (st == 12) continue;  // the minor version, not a brand
        if (data.substr(st, 3) == "mp4") return true;
      }
      return false;
    }
    case Sig::Text: {
      // Empty or all-blank data never enters the loop and so counts as text.
      for (std::size_t i = first_non_ws; i < data.size(); ++i)
        if (isTT(static_cast<unsigned char>(data[i]))) return false;
      return true;
    }
  }
  return false;
}

constexpr std::string_view kHtml = "text/html; charset=utf-8";

// The first match wins, so Text must stay last: it would also claim a "%PDF-" file without binary
// bytes in the sample. Patterns containing a zero byte need the sv suffix, since conversion from a
// plain literal stops at the first zero. The split before "AIFF" and "AVI " keeps the 'A' from
// being read as another digit of the hex escape.
const Sig kSigs[] = {
    {Sig::Html, "<!DOCTYPE HTML", {}, true, kHtml},
    {Sig::Html, "<HTML", {}, true, kHtml},
    {Sig::Html, "<HEAD", {}, true, kHtml},
    {Sig::Html, "<SCRIPT", {}, true, kHtml},
    {Sig::Html, "<IFRAME", {}, true, kHtml},
    {Sig::Html, "<H1", {}, true, kHtml},
    {Sig::Html, "<DIV", {}, true, kHtml},
    {Sig::Html, "<FONT", {}, true, kHtml},
    {Sig::Html, "<TABLE", {}, true, kHtml},
    {Sig::Html, "<A", {}, true, kHtml},
    {Sig::Html, "<STYLE", {}, true, kHtml},
    {Sig::Html, "<TITLE", {}, true, kHtml},
    {Sig::Html, "<B", {}, true, kHtml},
    {Sig::Html, "<BODY", {}, true, kHtml},
    {Sig::Html, "<BR", {}, true, kHtml},
    {Sig::Html, "<P", {}, true, kHtml},
    {Sig::Html, "<!--", {}, true, kHtml},
    {Sig::Masked, "<?xml", "\xFF\xFF\xFF\xFF\xFF", true, "text/xml; charset=utf-8"},
    {Sig::Exact, "%PDF-", {}, false, "application/pdf"},
    {Sig::Exact, "%!PS-Adobe-", {}, false, "application/postscript"},
    {Sig::Masked, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
    {Sig::Masked, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16le"},
    {Sig::Masked, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, "text/plain; charset=utf-8"},
    {Sig::Exact, "\x00\x00\x01\x00"sv, {}, false, "image/x-icon"},
    {Sig::Exact, "\x00\x00\x02\x00"sv, {}, false, "image/x-icon"},
    {Sig::Exact, "BM", {}, false, "image/bmp"},
    {Sig::Exact, "GIF87a", {}, false, "image/gif"},
    {Sig::Exact, "GIF89a", {}, false, "image/gif"},
    {Sig::Masked, "RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false,
     "image/webp"},
    {Sig::Exact, "\x89PNG\x0D\x0A\x1A\x0A", {}, false, "image/png"},
    {Sig::Exact, "\xFF\xD8\xFF", {}, false, "image/jpeg"},
    {Sig::Masked, "FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
     "audio/aiff"},
    {Sig::Masked, "ID3", "\xFF\xFF\xFF", false, "audio/mpeg"},
    {Sig::Masked, "OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, false, "application/ogg"},
    {Sig::Masked, "MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "audio/midi"},
    {Sig::Masked, "RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
     "video/avi"},
    {Sig::Masked, "RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
     "audio/wave"},
    {Sig::Mp4, {}, {}, false, "video/mp4"},
    {Sig::Exact, "\x1A\x45\xDF\xA3", {}, false, "video/webm"},
    {Sig::Masked,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     false, "application/vnd.ms-fontobject"},
    {Sig::Exact, "\x00\x01\x00\x00"sv, {}, false, "font/ttf"},
    {Sig::Exact, "OTTO", {}, false, "font/otf"},
    {Sig::Exact, "ttcf", {}, false, "font/collection"},
    {Sig::Exact, "wOFF", {}, false, "font/woff"},
    {Sig::Exact, "wOF2", {}, false, "font/woff2"},
    {Sig::Exact, "\x1F\x8B\x08", {}, false, "application/x-gzip"},
    {Sig::Exact, "PK\x03\x04", {}, false, "application/zip"},
    {Sig::Exact, "Rar!\x1A\x07\x00"sv, {}, false, "application/x-rar-compressed"},
    {Sig::Exact, "Rar!\x1A\x07\x01\x00"sv, {}, false, "application/x-rar-compressed"},
    {Sig::Exact, "\x00\x61\x73\x6D"sv, {}, false, "application/wasm"},
    {Sig::Text, {}, {}, false, "text/plain; charset=utf-8"},
};

}  // namespace

// Only the first 512 bytes count, so a binary byte after them goes unnoticed. The fallback type is
// reached when no signature fits and the sample holds a binary byte.
std::string_view DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  std::size_t first = 0;
  while (first < data.size() && isWS(static_cast<unsigned char>(data[first]))) ++first;
  for (const Sig& s : kSigs)
    if (matchSig(s, data, first)) return s.ct;
  return "application/octet-stream";
}

}  // namespace kivo::http

// Double-quoted text with special characters escaped, as the printf verb %q writes it.
#pragma once

#include <string>
#include <string_view>

namespace kivo::text {

// `s` in double quotes: '"' and '\\' get a backslash; \a \b \f \n \r \t \v keep their short forms;
// other control bytes and bytes of invalid UTF-8 are \xHH; non-printable code points are \uHHHH or
// \UHHHHHHHH; printable code points (letters, marks, numbers, punctuation, symbols, ' ') stay as they are.
std::string Quote(std::string_view s);

// Like Quote, but every non-ASCII code point is escaped too (the %+q form).
std::string QuoteASCII(std::string_view s);

// Quote applied to one code point in single quotes (the %q form of a rune).
std::string QuoteRune(char32_t r);

// Decodes one UTF-8 code point at s[i]. Returns its length and stores the code point in `cp`, or
// returns 1 with cp = U+FFFD for a byte that does not start a valid sequence (overlong forms and
// surrogates are invalid).
size_t DecodeRune(std::string_view s, size_t i, char32_t& cp);

// Appends the UTF-8 encoding of `cp` (U+FFFD for surrogates and values above U+10FFFF).
void AppendRune(std::string& out, char32_t cp);

// True for the code points Quote leaves unescaped.
bool IsPrint(char32_t cp);

}  // namespace kivo::text

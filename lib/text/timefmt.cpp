/*
 * Converts a Time to and from text and does arithmetic on it. The instant lies in unix_seconds and
 * nanos alone; offset_seconds only decides which wall clock is shown, so UTC, Local and In change
 * the display and not the moment. The printing methods get calendar fields from ToCivil and join
 * them with the fraction and zone helpers. Parse goes the other way, subtracting the offset that
 * ToCivil adds. Nanos are meant to lie in 0 to 999,999,999 even before 1970, which FromTimePoint
 * and Add take care to keep.
 */
#include "lib/text/timefmt.hpp"

#include <ctime>

#include <fmt/format.h>

#include "lib/text/quote.hpp"

namespace kivo::text {
namespace {

using namespace std::chrono;

struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
};

// The offset is added first and the sum is then split as if it were UTC, which yields local
// wall-clock fields.
Civil ToCivil(const Time& t) {
  int64_t local = t.unix_seconds + t.offset_seconds;
  sys_seconds s{seconds(local)};
  // floor rounds towards the past, so the time of day is not negative before 1970: second -1
  // becomes 1969-12-31 23:59:59.
  auto day = floor<days>(s);
  year_month_day ymd{day};
  hh_mm_ss<seconds> hms{s - day};
  return Civil{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
               static_cast<unsigned>(hms.hours().count()), static_cast<unsigned>(hms.minutes().count()),
               static_cast<unsigned>(hms.seconds().count())};
}

std::string Zone(int32_t offset, bool colon) {
  char sign = offset < 0 ? '-' : '+';
  // The sign is taken off before dividing, so -5400 gives 90 minutes and prints as -01:30. Seconds
  // within the offset are dropped.
  int32_t m = (offset < 0 ? -offset : offset) / 60;
  return colon ? fmt::format("{}{:02}:{:02}", sign, m / 60, m % 60) : fmt::format("{}{:02}{:02}", sign, m / 60, m % 60);
}

// Digits by hand: every captured exchange's time is written this way for the inspector's feed.
void putDigits(char* at, unsigned v, int n) {
  // Fills from the right and pads with zeros; digits of `v` beyond `n` are lost, so callers must
  // pass a value that fits.
  for (int i = n - 1; i >= 0; --i) {
    at[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// Zero gives no fraction at all, and trailing zeros are cut: 120,000,000 becomes ".12". The
// cutting loop needs no lower bound, because a nonzero value has a digit to stop at.
std::string Fraction(int32_t nanos) {
  if (nanos <= 0 || nanos > 999'999'999) return nanos == 0 ? "" : fmt::format(".{:09}", nanos);
  char f[10] = {'.'};
  putDigits(f + 1, static_cast<unsigned>(nanos), 9);
  int n = 10;
  while (f[n - 1] == '0') --n;
  return std::string(f, static_cast<size_t>(n));
}

std::string Base(const Time& t) {
  Civil c = ToCivil(t);
  // putDigits can write neither a minus sign nor a fifth digit, so such years go through fmt.
  if (c.year < 0 || c.year > 9999)
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  std::string out(19, '\0');
  putDigits(out.data(), static_cast<unsigned>(c.year), 4);
  out[4] = '-';
  putDigits(out.data() + 5, c.month, 2);
  out[7] = '-';
  putDigits(out.data() + 8, c.day, 2);
  out[10] = 'T';
  putDigits(out.data() + 11, c.hour, 2);
  out[13] = ':';
  putDigits(out.data() + 14, c.minute, 2);
  out[16] = ':';
  putDigits(out.data() + 17, c.second, 2);
  return out;
}

std::string Rfc3339Zone(int32_t offset) { return offset == 0 ? "Z" : Zone(offset, true); }

}  // namespace

// The offset depends on the instant, because daylight saving changes it over the year. If the
// conversion fails, the result is UTC with offset 0.
int32_t LocalOffset(int64_t unix_seconds, std::string* abbreviation) {
  time_t tt = static_cast<time_t>(unix_seconds);
  struct tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) {
    if (abbreviation) *abbreviation = "UTC";
    return 0;
  }
  if (abbreviation) *abbreviation = tm.tm_zone != nullptr ? tm.tm_zone : "";
  return static_cast<int32_t>(tm.tm_gmtoff);
}

Time Time::UTC() const { return In(0); }

Time Time::Local() const { return In(LocalOffset(unix_seconds)); }

Time Time::In(int32_t offset) const {
  Time t = *this;
  t.offset_seconds = offset;
  return t;
}

system_clock::time_point Time::TimePoint() const {
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(unix_seconds) + nanoseconds(nanos)));
}

Time Time::FromTimePoint(system_clock::time_point tp) {
  auto ns = duration_cast<nanoseconds>(tp.time_since_epoch()).count();
  int64_t sec = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  // Integer division rounds towards zero, so times before 1970 leave a negative remainder. For
  // -1.5 s it gives -1 and -500,000,000, corrected to -2 and 500,000,000.
  if (rem < 0) {
    rem += 1'000'000'000;
    sec -= 1;
  }
  return FromUnix(sec, static_cast<int32_t>(rem));
}

Time Time::FromUnix(int64_t sec, int32_t nanos) {
  Time t;
  t.unix_seconds = sec;
  t.nanos = nanos;
  // The offset is the local one at `sec`, not the current one.
  t.offset_seconds = LocalOffset(sec);
  return t;
}

Time Time::Now() { return FromTimePoint(system_clock::now()); }

// Offsets play no part, so the same moment in two zones differs by zero.
nanoseconds Time::Sub(const Time& o) const {
  return seconds(unix_seconds - o.unix_seconds) + nanoseconds(int64_t{nanos} - o.nanos);
}

// With nanos in range, the sum lies between -1e9 and 2e9, so a single carry or borrow is enough.
// Adding 1.2 s to 0.9 s gives 1 s and 1,100,000,000 ns, carried to 2 s and 100,000,000 ns. The
// offset is kept even if the local zone changes in between.
Time Time::Add(nanoseconds d) const {
  Time t = *this;
  int64_t total = int64_t{nanos} + d.count() % 1'000'000'000;
  t.unix_seconds += d.count() / 1'000'000'000;
  if (total < 0) {
    total += 1'000'000'000;
    t.unix_seconds -= 1;
  } else if (total >= 1'000'000'000) {
    total -= 1'000'000'000;
    t.unix_seconds += 1;
  }
  t.nanos = static_cast<int32_t>(total);
  return t;
}

std::string Time::FormatRFC3339() const { return Base(*this) + Rfc3339Zone(offset_seconds); }

std::string Time::FormatRFC3339Nano() const { return Base(*this) + Fraction(nanos) + Rfc3339Zone(offset_seconds); }

std::string Time::DateDMY() const {
  Civil c = ToCivil(*this);
  return fmt::format("{:02}.{:02}.{:04}", c.day, c.month, c.year);
}

std::string Time::Clock() const {
  Civil c = ToCivil(*this);
  return fmt::format("{:02}:{:02}:{:02}", c.hour, c.minute, c.second);
}

std::string Time::ClockDMY() const { return Clock() + " " + DateDMY(); }

std::string Time::DateTime() const {
  Civil c = ToCivil(*this);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::string Time::String() const {
  std::string name;
  // Offset 0 is named "UTC" before the local zone is asked, so a local zone with that offset does
  // not show its own abbreviation.
  if (offset_seconds == 0) {
    name = "UTC";
  } else if (LocalOffset(unix_seconds, &name) != offset_seconds || name.empty()) {
    name = Zone(offset_seconds, false);
  }
  return DateTime() + Fraction(nanos) + " " + Zone(offset_seconds, false) + " " + name;
}

Result<Time> Time::Parse(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return Fail(Error(fmt::format("parsing time {} as RFC 3339: {}", Quote(text), why)));
  };
  auto digits = [&](size_t pos, size_t n, int& out) {
    if (pos + n > text.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + n; i++) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, s;
  // Nineteen characters of date and time plus at least one for the zone; testing the length first
  // keeps the fixed indexes within the text.
  if (text.size() < 20 || !digits(0, 4, y) || text[4] != '-' || !digits(5, 2, mo) || text[7] != '-' ||
      !digits(8, 2, d) || text[10] != 'T' || !digits(11, 2, h) || text[13] != ':' || !digits(14, 2, mi) ||
      text[16] != ':' || !digits(17, 2, s)) {
    return fail("bad date or time of day");
  }
  if (mo < 1 || mo > 12) return fail("month out of range");
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // Catches days the month does not have, such as 30 February, with leap years taken into account.
  if (!ymd.ok()) return fail("day out of range");
  if (h > 23) return fail("hour out of range");
  if (mi > 59) return fail("minute out of range");
  if (s > 59) return fail("second out of range");
  size_t pos = 19;
  int32_t nanos = 0;
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
    size_t start = ++pos;
    // The first digit counts 100,000,000 ns, so ".5" gives 500,000,000 and ".05" gives 50,000,000.
    int scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;  // digits past the ninth add nothing
      pos++;
    }
    if (pos == start) return fail("missing fraction digits");
  }
  int32_t offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    pos++;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    // The colon's position is checked against the length before it is read, and digits checks its
    // own range.
    if (!digits(pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' || !digits(pos + 4, 2, om)) {
      return fail("bad zone offset");
    }
    if (oh > 23 || om > 59) return fail("zone offset out of range");
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    // Sign, two digits, colon and two digits make six characters.
    pos += 6;
  } else {
    return fail("missing zone offset");
  }
  if (pos != text.size()) return fail(fmt::format("extra text {}", Quote(text.substr(pos))));
  Time t;
  int64_t local = int64_t{sys_days(ymd).time_since_epoch().count()} * 86400 + h * 3600 + mi * 60 + s;
  // The text gives wall-clock time, so the offset is taken away: 1970-01-01T01:00:00+01:00 has
  // local 3600 and offset 3600, which is unix second 0.
  t.unix_seconds = local - offset;
  t.nanos = nanos;
  t.offset_seconds = offset;
  return t;
}

}  // namespace kivo::text

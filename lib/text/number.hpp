// Shortest round-trip text of floating-point numbers.
#pragma once

#include <string>

namespace kivo::text {

// The fewest significant digits that read back as `v`, written as
//   'e': d.ddde±dd ("1.234567e+06", "1e-07"), at least two exponent digits;
//   'f': without exponent ("1234567", "0.0000001");
//   'g': the 'e' form when the decimal exponent is below -4 or 6 and above, else the 'f' form
//        ("100000", "1e+06", "1.234567e+06", "0.0001", "1e-05").
// Infinities are "+Inf" and "-Inf", NaN is "NaN".
std::string FormatFloat(double v, char fmt);

// A number as JSON writes it: the 'f' form for magnitudes in [1e-6, 1e21), else the 'e' form with
// a single-digit negative exponent written short ("1e-7"); so 3.0 is "3".
std::string FormatFloatJSON(double v);

}  // namespace kivo::text

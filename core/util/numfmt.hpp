// Number formatting of every answer text, in one place. Pure functions.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwick::numfmt {

// Shortest text that reads back as the same value, no exponent, no trailing ".0":
// 0.5 → "0.5", 1.0 → "1", 1e-7 → "0.0000001".
std::string shortest(double v);
// Fixed decimals of the exact value, a tie rounding to the even neighbour ("{:.2}").
std::string fixed(double v, int decimals);
// As fixed(), always with a sign ("{:+.1}": "+0.5", "-1.0").
std::string signed_fixed(double v, int decimals);
// fraction * 100 printed with no decimals, ties to even ("{:.0}" of a percentage).
std::string percent(double fraction);
// (fraction * 100) rounded half away from zero, clamped to 0..4294967295.
uint32_t percent_rounded(double fraction);

}  // namespace tarnwick::numfmt

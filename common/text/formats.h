// The written forms that log lines and error texts share: optional values (Some(1), None), the debug form of a
// text ("a\"b"), compact durations (2.503s, 850ms) and RFC 3339 times in UTC.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varnex::text {

// "Some(" + value + ")" or "None"; booleans read Some(true)/Some(false).
template <typename T>
  requires std::integral<T>
std::string optional_form(const std::optional<T>& value) {
  if (!value) return "None";
  if constexpr (std::same_as<T, bool>) return *value ? "Some(true)" : "Some(false)";
  else return "Some(" + std::to_string(*value) + ")";
}

// How debug_text shows bytes that are not well-formed UTF-8: as U+FFFD, or each such byte as \xhh (two
// lower-case hex digits), where the exact bytes are what the reader must see (a refused name, say).
enum class IllFormedBytes { Replaced, Escaped };

// The text between double quotes with backslash, double quote and control characters escaped: \n \r \t \0,
// other non-printable characters as \u{hex}. Ill-formed UTF-8 is shown as U+FFFD unless asked otherwise.
std::string debug_text(std::string_view text, IllFormedBytes ill_formed = IllFormedBytes::Replaced);

// Some("…") with the debug form of the text, or None.
std::string debug_optional_text(const std::optional<std::string>& text,
                                IllFormedBytes ill_formed = IllFormedBytes::Replaced);

// Seconds with their fraction ("2.503s", "10s"); below one second milliseconds ("850ms"), below one
// millisecond "µs", below one microsecond "ns". The fraction keeps every non-zero digit and drops trailing zeros.
// A negative duration is written with a leading minus sign.
std::string compact_duration(std::chrono::nanoseconds duration);

// RFC 3339 in UTC with the offset "+00:00": a fraction of the second only when it is not zero, with 3, 6 or 9
// digits, the fewest that are exact. Example: 2024-03-05T07:08:09.120+00:00.
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

// The same from Unix seconds and a nanosecond part (0..999999999). Absent when the date lies outside the
// years -262143..262142; years outside 0..9999 are written with a sign and at least four digits.
std::optional<std::string> rfc3339_utc(std::int64_t unix_seconds, std::uint32_t nanos);

}  // namespace varnex::text

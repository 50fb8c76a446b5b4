// The texts every diagnostic line and telemetry record of a run carries: the run's correlation id, timestamps,
// and a message made safe to log (URLs without their secrets, control characters escaped, a bounded length).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace varnex::installer {

// A longer line is cut to this many bytes (at a character boundary) before it is kept or written.
inline constexpr std::size_t kMaxLineBytes = 16 * 1024;

// Lower-case hexadecimal Unix seconds "-" lower-case hexadecimal process id, fixed at first use.
const std::string& correlation_id();
std::string format_correlation_id(std::int64_t unix_seconds, std::uint64_t pid);
// "epoch:<whole seconds since the Unix epoch>", 0 before the epoch.
std::string epoch_timestamp();
std::string epoch_timestamp_at(std::chrono::system_clock::time_point when);

// The message as it may be logged: URLs lose their user info, query and fragment, line breaks and other
// control characters are escaped, and the text is cut to kMaxLineBytes.
std::string loggable_message(std::string_view message);
// http:// and https:// URLs in the text without user info, query and fragment.
std::string redact_urls(std::string_view text);

}  // namespace varnex::installer

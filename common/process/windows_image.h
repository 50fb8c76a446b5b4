// Programs in Windows' executable form: a file that begins with "MZ" is started the way Windows' loader would
// start it, through the loader stand-in (`varnex-pe-loader`, found on PATH), which runs the program the file
// carries. The carrying form: "MZ", the marker, the carried program's offset and size, then the program itself.
#pragma once

#include "common/process/cli.h"
#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varnex::process {

inline constexpr const char* kPeLoaderProgram = "varnex-pe-loader";
inline constexpr std::string_view kCarrierMarker = "VARNEX-PE-STANDIN";
// Where the carried program begins: every carrying file is at least this large.
inline constexpr std::uint64_t kCarriedProgramOffset = 65536;

// Whether the file begins with "MZ".
bool is_windows_image(const std::filesystem::path& file);
// For a program named by path whose file begins with "MZ": the same command run through the loader stand-in
// (the file's path first, then the arguments). Nothing for every other command.
std::optional<Command> windows_image_launch(const Command& command);

// A carrying file's bytes for a program.
std::string wrap_program(std::string_view program_bytes);
struct CarriedProgram {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};
// Where the carried program lies in a carrying file of `file_size` bytes whose first 80 bytes are `head`.
Result<CarriedProgram> carried_program(std::string_view head, std::uint64_t file_size);

}  // namespace varnex::process

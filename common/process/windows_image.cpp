/*
 * Recognises files that begin with "MZ", redirects commands that name them by path to the loader
 * program, and writes and reads the form that carries another program. wrap_program() and
 * carried_program() share the constants below, so a change of layout affects both.
 */
#include "common/process/windows_image.h"

#include <fmt/format.h>

#include <fstream>

namespace varnex::process {
namespace {

constexpr std::size_t kMarkerAt = 2;
// Two 64-bit numbers start here, the offset at 64 and the size at 72, so the header takes 80
// bytes. The 17-byte marker ends at byte 19, before them.
constexpr std::size_t kLayoutAt = 64;

void put_u64(std::string& out, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

std::uint64_t get_u64(std::string_view in, std::size_t at) {
  std::uint64_t v = 0;
  // The lowest byte comes first in the file, whatever the host's order. Without the unsigned cast
  // a byte of 0x80 or more would be sign-extended over the higher ones.
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
  return v;
}

}  // namespace

bool is_windows_image(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return false;
  std::ifstream in(file, std::ios::binary);
  char magic[2] = {};
  return in.read(magic, 2) && magic[0] == 'M' && magic[1] == 'Z';
}

std::optional<Command> windows_image_launch(const Command& command) {
  // Only a path names a file of its own; a bare name is a program found on PATH as usual.
  if (command.program.find('/') == std::string::npos || !is_windows_image(command.program)) return std::nullopt;
  Command through = command;
  through.program = kPeLoaderProgram;
  through.args.insert(through.args.begin(), command.program);
  return through;
}

std::string wrap_program(std::string_view program_bytes) {
  std::string out(kCarriedProgramOffset, '\0');
  out[0] = 'M';
  out[1] = 'Z';
  out.replace(kMarkerAt, kCarrierMarker.size(), kCarrierMarker);
  put_u64(out, kLayoutAt, kCarriedProgramOffset);
  put_u64(out, kLayoutAt + 8, program_bytes.size());
  out.append(program_bytes);
  return out;
}

Result<CarriedProgram> carried_program(std::string_view head, std::uint64_t file_size) {
  // The length is tested first because get_u64 reads 16 bytes from kLayoutAt without a bounds
  // check.
  if (head.size() < kLayoutAt + 16 || head.substr(0, 2) != "MZ" ||
      head.substr(kMarkerAt, kCarrierMarker.size()) != kCarrierMarker)
    return err("not a program this loader can run");
  CarriedProgram p{get_u64(head, kLayoutAt), get_u64(head, kLayoutAt + 8)};
  // Testing the offset first keeps the subtraction from wrapping, and comparing with the remainder
  // avoids an overflowing offset + size. In a file of 65546 bytes with offset 65536, a size of 10
  // fits and 11 does not.
  if (p.offset < kLayoutAt + 16 || p.offset > file_size || p.size == 0 || p.size > file_size - p.offset)
    return err(fmt::format("the carried program does not fit in the file ({} bytes)", file_size));
  return p;
}

}  // namespace varnex::process

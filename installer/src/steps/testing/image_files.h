// Runtime images for tests, made at test time from seeded filler (never kept in the tree): a gzip tar of any
// payload size, a plain tar, and their parts, so a test can damage exactly what it means to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace varnex::installer::testing {

// `size` bytes of filler that depend only on `seed`.
std::string filler(std::uint32_t seed, std::size_t size);
// A ustar archive holding one file of `payload` bytes of filler, ended by its two zero blocks.
std::string tar_of(std::uint32_t seed, std::size_t payload);
// One gzip member (level 1) of `bytes`.
std::string gzip_member(const std::string& bytes);
// One gzip member of `size` zero bytes, made piece by piece (a gigabyte packs to about a megabyte).
std::string gzip_of_zeros(std::uint64_t size);
// Writes a gzip tar of one file of `payload` bytes to `path` without holding it all in memory; returns its size.
std::uint64_t write_gzip_image(const std::filesystem::path& path, std::uint32_t seed, std::uint64_t payload);

}  // namespace varnex::installer::testing

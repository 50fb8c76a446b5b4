// Runtime images for tests, made at test time from seeded filler (never kept in the tree): a gzip tar of any
// payload size, a plain tar, and their parts, so a test can damage exactly what it means to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace varnex::installer::testing {

// `size` bytes of filler that depend only on `seed`.
std::string filler(std::uint32_t seed, std::size_t size);
// A ustar archive holding one file of `payload` bytes of filler, ended by its two zero blocks.
std::string tar_of(std::uint32_t seed, std::size_t payload);
// One gzip member (level 1) of `bytes`.
std::string gzip_member(const std::string& bytes);
// One gzip member of `bytes` packed by zlib at `level` with `strategy`, and a full flush (an empty stored block
// and a fresh window, as parallel packers do) after every `flush_every` bytes when that is not 0.
std::string gzip_member_with(const std::string& bytes, int level, int strategy, std::size_t flush_every = 0);
// The same as a raw deflate stream, with no gzip wrapper.
std::string raw_deflate(const std::string& bytes, int level, int strategy, std::size_t flush_every = 0);
// One gzip member of `bytes` as a single block of fixed codes, every byte a literal: a block as long as the
// bytes, which no packer makes, but which a stream may hold.
std::string gzip_member_one_fixed_block(const std::string& bytes);
// `size` bytes that pack as a root file system's do, about 3:1: words of text, stretches of noise, runs of
// zeros and repeats of earlier stretches, near and a window's length away.
std::string rootfs_like(std::uint32_t seed, std::size_t size);
// A ustar archive of files with these contents, ended by its two zero blocks.
std::string tar_of_files(const std::vector<std::string>& contents);
// One gzip member of `size` zero bytes, made piece by piece (a gigabyte packs to about a megabyte).
std::string gzip_of_zeros(std::uint64_t size);
// Writes a gzip tar of one file of `payload` bytes to `path` without holding it all in memory; returns its size.
std::uint64_t write_gzip_image(const std::filesystem::path& path, std::uint32_t seed, std::uint64_t payload);

}  // namespace varnex::installer::testing

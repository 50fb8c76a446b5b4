// The web interface's files compiled into the program: brotli-compressed at build time by
// varnex_embed_assets() (cmake/EmbedAssets.cmake) and decompressed only when a page asks for one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnex::framework {

struct EmbeddedAsset {
  const char* path;  // absolute key: "/index.html", "/assets/app.js"
  const char* mime;
  const unsigned char* data;  // brotli stream
  std::size_t size;
  std::size_t plain_size;
};

struct ServedAsset {
  std::string body;
  std::string mime;
};

class AssetTable {
 public:
  AssetTable() = default;
  AssetTable(const EmbeddedAsset* entries, std::size_t count) : entries_(entries), count_(count) {}

  // The plain bytes of the entry whose key equals `path` exactly, or nothing.
  std::optional<std::string> lookup(std::string_view path) const;
  // The plain bytes and the MIME type, or nothing.
  std::optional<ServedAsset> get(std::string_view path) const;
  std::size_t size() const { return count_; }
  std::vector<std::string> paths() const;
  // Total compressed bytes kept in the program.
  std::size_t stored_bytes() const;

 private:
  const EmbeddedAsset* find(std::string_view path) const;
  const EmbeddedAsset* entries_ = nullptr;
  std::size_t count_ = 0;
};

// A client-side route of the interface ("/setup/choose"), not a file ("/assets/app.js"): its last part has no
// dot. The local origin answers such a path with "/index.html" when no asset has that key, so a route loads
// as a document and the interface's router picks the screen.
bool is_page_route(std::string_view path);

}  // namespace varnex::framework

// Declares the table that varnex_embed_assets(<target> ... NAME <name>) generated for a target.
#define VARNEX_DECLARE_ASSETS(name) ::varnex::framework::AssetTable name()

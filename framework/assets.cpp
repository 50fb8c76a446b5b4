/*
 * Finds embedded files by scanning the table for an exact key and decompresses the match afresh on
 * each request, with no cache. lookup() goes through get(), so both return nothing in the same
 * cases.
 */
#include "framework/assets.h"

#include <brotli/decode.h>

namespace varnex::framework {

const EmbeddedAsset* AssetTable::find(std::string_view path) const {
  for (std::size_t i = 0; i < count_; ++i)
    if (path == entries_[i].path) return &entries_[i];
  return nullptr;
}

std::optional<std::string> AssetTable::lookup(std::string_view path) const {
  auto served = get(path);
  if (!served) return std::nullopt;
  return std::move(served->body);
}

std::optional<ServedAsset> AssetTable::get(std::string_view path) const {
  const EmbeddedAsset* e = find(path);
  if (!e) return std::nullopt;
  std::string plain(e->plain_size, '\0');
  std::size_t out_size = plain.size();
  // out_size goes in as the buffer's capacity and comes back as the bytes written, so a stream
  // that ends short still succeeds here and only the size comparison rejects it.
  auto rc = BrotliDecoderDecompress(e->size, e->data, &out_size, reinterpret_cast<std::uint8_t*>(plain.data()));
  // The table is built by our own generator; a stream that does not decode to its recorded size is a broken build.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != e->plain_size) return std::nullopt;
  return ServedAsset{std::move(plain), e->mime};
}

std::vector<std::string> AssetTable::paths() const {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count_; ++i) out.emplace_back(entries_[i].path);
  return out;
}

std::size_t AssetTable::stored_bytes() const {
  std::size_t total = 0;
  for (std::size_t i = 0; i < count_; ++i) total += entries_[i].size;
  return total;
}

bool is_page_route(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  // The leading slash checked above guarantees rfind a match. "/v1.2/setup" leaves "setup", a
  // route despite the earlier dot; "/" leaves an empty part, also a route.
  auto last = path.substr(path.rfind('/') + 1);
  return last.find('.') == std::string_view::npos;
}

}  // namespace varnex::framework

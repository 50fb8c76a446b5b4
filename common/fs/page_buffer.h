// A heap buffer that starts on a page boundary. The kernel copies file pages into such a buffer markedly faster
// than into one a few bytes past a boundary (where a large plain allocation starts), so file reads that feed a
// hash or an upload use it.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>

namespace varnex::fs {

class PageBuffer {
 public:
  explicit PageBuffer(std::size_t size) : size_(size) {
    const std::size_t page = page_size();
    // aligned_alloc wants a size that is a multiple of the alignment; one byte at least so size 0 is valid.
    const std::size_t rounded = size == 0 ? page : (size + page - 1) / page * page;
    data_.reset(static_cast<char*>(std::aligned_alloc(page, rounded)));
    if (!data_) throw std::bad_alloc();
  }
  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }

  static std::size_t page_size() {
    static const std::size_t page = [] {
      const long v = ::sysconf(_SC_PAGESIZE);
      return v > 0 ? static_cast<std::size_t>(v) : std::size_t{4096};
    }();
    return page;
  }

 private:
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, Free> data_;
  std::size_t size_;
};

}  // namespace varnex::fs

// Memory for secrets (passphrases, decrypted key material): wiped when released, so a dropped key or passphrase
// does not linger in freed memory.
#pragma once

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace varnex::ssh {

template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept {
    sodium_memzero(p, n * sizeof(T));
    ::operator delete(p);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

// Bytes wiped on release (a vector that grows wipes the buffer it leaves behind as well).
using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// A passphrase. Taking one from a std::string wipes the source's characters, the inline ones of a short string
// included.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string&& text) : bytes_(text.begin(), text.end()) {
    sodium_memzero(text.data(), text.size());
    text.clear();
  }
  static SecretText copy_of(std::string_view text) {
    SecretText t;
    t.bytes_.assign(text.begin(), text.end());
    return t;
  }
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }
  std::size_t size() const { return bytes_.size(); }

 private:
  SecretBytes bytes_;
};

}  // namespace varnex::ssh

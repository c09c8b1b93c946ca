// Bytes that grow without copying once they are large: small storage comes from the allocator,
// large storage is a mapping of its own that grows by remapping its pages and goes back to the
// system when freed. Holds a request target that spans reads; never throws.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include <sys/mman.h>

#include "http/limits.h"

namespace http {

class GrowableBytes {
 public:
  GrowableBytes() noexcept = default;
  GrowableBytes(GrowableBytes&& other) noexcept { take(other); }
  GrowableBytes& operator=(GrowableBytes&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  GrowableBytes(const GrowableBytes&) = delete;
  GrowableBytes& operator=(const GrowableBytes&) = delete;
  ~GrowableBytes() { release(); }

  std::string_view view() const noexcept { return {data_, size_}; }
  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  void clear() noexcept { size_ = 0; }

  // Room for at least `capacity` bytes, keeping the contents. False when memory ran out.
  bool reserveExact(std::size_t capacity) noexcept {
    if (capacity <= capacity_) return true;
    if (capacity < kOwnMappingFrom) {
      char* grown = static_cast<char*>(std::malloc(capacity));
      if (grown == nullptr) return false;
      if (size_ > 0) std::memcpy(grown, data_, size_);
      const std::size_t size = size_;
      release();
      data_ = grown;
      size_ = size;
      capacity_ = capacity;
      return true;
    }
    constexpr std::size_t kPage = 4096;
    const std::size_t length = (capacity + kPage - 1) / kPage * kPage;
    void* grown = mapped_ ? ::mremap(data_, capacity_, length, MREMAP_MAYMOVE)
                          : ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (grown == MAP_FAILED) return false;
    if (!mapped_) {
      if (size_ > 0) std::memcpy(grown, data_, size_);
      const std::size_t size = size_;
      release();
      size_ = size;
    }
    data_ = static_cast<char*>(grown);
    capacity_ = length;
    mapped_ = true;
    return true;
  }
  // Appends, growing to at least `growTo` when the bytes do not fit.
  bool append(std::string_view bytes, std::size_t growTo) noexcept {
    const std::size_t need = size_ + bytes.size();
    if (need > capacity_ && !reserveExact(need > growTo ? need : growTo)) return false;
    if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ = need;
    return true;
  }

 private:
  void release() noexcept {
    if (mapped_)
      ::munmap(data_, capacity_);
    else
      std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
    mapped_ = false;
  }
  void take(GrowableBytes& other) noexcept {
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, false);
  }

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  bool mapped_ = false;
};

}  // namespace http

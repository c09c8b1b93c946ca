// Test helper: copies bytes so that they end exactly at an unreadable page, so reading one byte
// past the end crashes instead of passing unnoticed.
#pragma once

#include <cstring>
#include <string_view>

#include <sys/mman.h>
#include <unistd.h>

class GuardedBytes {
 public:
  explicit GuardedBytes(std::string_view bytes) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t dataPages = (bytes.size() + page - 1) / page + 1;
    size_ = (dataPages + 1) * page;
    base_ = static_cast<char*>(mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(base_ + dataPages * page, page, PROT_NONE);
    char* start = base_ + dataPages * page - bytes.size();
    if (!bytes.empty()) std::memcpy(start, bytes.data(), bytes.size());
    view_ = std::string_view(start, bytes.size());
  }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;
  ~GuardedBytes() { munmap(base_, size_); }
  std::string_view view() const { return view_; }

 private:
  char* base_ = nullptr;
  std::size_t size_ = 0;
  std::string_view view_;
};

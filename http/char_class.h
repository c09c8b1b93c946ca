// Byte classes for HTTP/1.x scanning, built once at compile time.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace http {

inline constexpr std::uint8_t kToken = 1;       // tchar: method and header names
inline constexpr std::uint8_t kFieldValue = 2;  // VCHAR, obs-text, SP, HTAB
inline constexpr std::uint8_t kTarget = 4;      // request-target bytes: visible, no SP, no DEL
inline constexpr std::uint8_t kHost = 8;        // Host value: unreserved, sub-delims, %, :, [, ]
inline constexpr std::uint8_t kHex = 16;
inline constexpr std::uint8_t kRegName = 32;    // reg-name bytes but "%": unreserved and sub-delims

inline constexpr auto kCharClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0x21; c < 0x100; ++c) t[c] |= kFieldValue | kTarget;
  t[0x7f] = 0;
  t['\t'] |= kFieldValue;
  t[' '] |= kFieldValue;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] |= kToken;
  for (unsigned char c : std::string_view("-._~!$&'()*+,;=%:[]")) t[c] |= kHost;
  for (unsigned char c : std::string_view("-._~!$&'()*+,;=")) t[c] |= kRegName;
  for (int c = '0'; c <= '9'; ++c) t[c] |= kToken | kHost | kHex | kRegName;
  for (int c = 'A'; c <= 'Z'; ++c) {
    t[c] |= kToken | kHost | kRegName;
    t[c + 32] |= kToken | kHost | kRegName;
  }
  for (int c = 'a'; c <= 'f'; ++c) t[c] |= kHex;
  for (int c = 'A'; c <= 'F'; ++c) t[c] |= kHex;
  return t;
}();

inline bool isClass(unsigned char c, std::uint8_t cls) noexcept { return (kCharClass[c] & cls) != 0; }
inline char lowerAscii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
inline int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

}  // namespace http

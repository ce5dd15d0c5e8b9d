// Standard base64 (RFC 4648 section 4, the alphabet with "+" and "/"), with
// or without "=" padding, by libsodium's codec. Neither needs
// sodium_init().
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vetra::base {

enum class Base64Pad { kNo, kYes };

// bytes in base64.
std::string EncodeBase64(std::string_view bytes, Base64Pad pad);

// The bytes that text encodes, or nullopt when it is not base64 of the
// given padding in full (a stray character, a wrong or missing padding,
// anything after the end). Characters of ignore, a NUL-terminated list, are
// skipped wherever they stand.
//
// libsodium 1.0.18 reads every byte from 0x80 up as the digit "/", and its
// ignore list matches NUL: a caller that must refuse such bytes checks the
// text first.
std::optional<std::string> DecodeBase64(std::string_view text, Base64Pad pad, const char* ignore = nullptr);

}  // namespace vetra::base

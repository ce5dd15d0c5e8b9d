#include "internal/base/base64.h"

#include <sodium.h>

namespace vetra::base {
namespace {

int variant(Base64Pad pad) {
  return pad == Base64Pad::kYes ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
}

}  // namespace

std::string EncodeBase64(std::string_view bytes, Base64Pad pad) {
  int v = variant(pad);
  std::string out(sodium_base64_encoded_len(bytes.size(), v), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), v);
  out.pop_back();  // the terminating NUL
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text, Base64Pad pad, const char* ignore) {
  // Every four characters give at most three bytes; "+ 3" covers an
  // unpadded tail.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  // With no end pointer libsodium fails unless it used all of text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), ignore,
                        &len, nullptr, variant(pad)) != 0)
    return std::nullopt;
  out.resize(len);
  return out;
}

}  // namespace vetra::base

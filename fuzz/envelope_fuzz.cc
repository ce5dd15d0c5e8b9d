// Decodes arbitrary bytes as an envelope body. When that succeeds the
// envelope must encode (its payload is valid JSON, as read), and the encoded
// body must decode to the same fields, with text that was valid UTF-8
// unchanged and the payload in compact form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/base/json.h"
#include "internal/base/utf8.h"
#include "pkg/ipc/frame_codec.h"

namespace {

bool ValidUTF8(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0, k = 0; i < s.size(); i += k) {
    if (vetra::base::DecodeRune(p + i, s.size() - i, &k) < 0) return false;
  }
  return true;
}

// Text survives writing unchanged unless it holds invalid UTF-8.
void CheckText(const std::string& before, const std::string& after) {
  if (ValidUTF8(before)) FUZZ_CHECK(before == after);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto env = vetra::ipc::DecodeEnvelope(body);
  if (!env) {
    FUZZ_CHECK(!env.error().text().empty());
    return 0;
  }
  auto enc = vetra::ipc::EncodeEnvelope(*env);
  FUZZ_CHECK(enc.has_value());
  FUZZ_CHECK(vetra::json::Valid(*enc));
  auto back = vetra::ipc::DecodeEnvelope(*enc);
  FUZZ_CHECK(back.has_value());
  CheckText(env->Type, back->Type);
  CheckText(env->ReqID, back->ReqID);
  CheckText(env->Method, back->Method);
  CheckText(env->AppID, back->AppID);
  CheckText(env->Error, back->Error);
  FUZZ_CHECK(env->ManifestVersion == back->ManifestVersion);
  if (env->Payload.empty()) {
    FUZZ_CHECK(back->Payload.empty());
  } else {
    auto compact = vetra::json::Compact(env->Payload);
    FUZZ_CHECK(compact.has_value());
    FUZZ_CHECK(back->Payload == *compact);
  }
  auto enc2 = vetra::ipc::EncodeEnvelope(*back);
  FUZZ_CHECK(enc2.has_value() && *enc2 == *enc);
  return 0;
}

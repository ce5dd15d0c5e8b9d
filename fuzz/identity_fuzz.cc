// The identity file's decoding: decodeKey against a plain base64 decoder
// written from the key-text rules, and loadIdentity on a file holding the
// input, which must give the key that the file names or the exact error,
// and must leave the file as it was: an existing identity file is never
// rewritten.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "fuzz/scratch_dir.h"
#include "internal/backend/signer.h"
#include "internal/base/fs.h"
#include "internal/base/json.h"

namespace {

namespace be = vetra::backend;

std::string gPath;

// A plain rewrite: the durable ReplaceFile would flush the disk every run.
void Put(const std::string& path, std::string_view data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  FUZZ_CHECK(std::fwrite(data.data(), 1, data.size(), f) == data.size());
  FUZZ_CHECK(std::fclose(f) == 0);
}

// Length of a Unicode white-space character at the front of s, or 0.
size_t SpaceAt(std::string_view s) {
  static constexpr std::string_view kSpaces[] = {
      " ", "\t", "\n", "\v", "\f", "\r", "\u0085", "\u00a0", "\u1680", "\u2000", "\u2001",
      "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
      "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  for (auto sp : kSpaces) {
    if (s.starts_with(sp)) return sp.size();
  }
  return 0;
}

size_t SpaceBefore(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (SpaceAt(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64, CR and LF skipped anywhere, the unused low bits of the
// last character not checked. padded: the text is whole 4-character groups,
// the last one possibly ending in "=" or "=="; otherwise no "=" at all.
bool Base64(std::string_view s, bool padded, std::string* out) {
  std::string t;
  for (char c : s) {
    if (c != '\r' && c != '\n') t.push_back(c);
  }
  if (padded) {
    if (t.size() % 4 != 0) return false;
    size_t pad = t.ends_with("==") ? 2 : t.ends_with("=") ? 1 : 0;
    t.resize(t.size() - pad);
  }
  if (t.size() % 4 == 1) return false;
  out->clear();
  uint32_t acc = 0;
  int bits = 0;
  for (char c : t) {
    int v = Value(c);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return true;
}

bool DecodeKey(std::string_view s, std::string* out) {
  while (size_t n = SpaceAt(s)) s.remove_prefix(n);
  while (size_t n = SpaceBefore(s)) s.remove_suffix(n);
  return Base64(s, true, out) || Base64(s, false, out);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gPath = vetra::fuzz::MakeScratchDir({"identity.json"}) + "/identity.json";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);

  std::string want;
  auto got = be::decodeKey(content);
  if (DecodeKey(content, &want)) {
    FUZZ_CHECK(got.has_value() && *got == want);
  } else {
    FUZZ_CHECK(!got.has_value() && got.error().text() == "not valid base64 or hex");
  }

  Put(gPath, content);
  auto key = be::loadIdentity(gPath);
  auto after = vetra::base::ReadFile(gPath);
  FUZZ_CHECK(after.has_value() && *after == content);

  // Which text names the key: a non-empty private_key member, else the
  // whole content.
  std::string member;
  const vetra::json::Field fields[] = {vetra::json::StringField("private_key", &member)};
  bool fromMember = vetra::json::DecodeRecord(content, fields).has_value() && !member.empty();
  std::string_view text = fromMember ? std::string_view(member) : content;
  std::string prefix = "managed adapter: identity " + gPath + ": ";
  if (!DecodeKey(text, &want)) {
    FUZZ_CHECK(!key.has_value());
    FUZZ_CHECK(key.error().text() == prefix + (fromMember ? "private_key: " : "") + "not valid base64 or hex");
  } else if (want.size() == 64) {
    FUZZ_CHECK(key.has_value() && *key == want);
  } else if (want.size() == 32) {
    FUZZ_CHECK(key.has_value() && key->size() == 64 && key->substr(0, 32) == want);
  } else {
    FUZZ_CHECK(!key.has_value());
    FUZZ_CHECK(key.error().text() == prefix + "unexpected key length " + std::to_string(want.size()));
  }
  return 0;
}

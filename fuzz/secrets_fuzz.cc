// The secrets file as this program reads it (ReadSecrets, the one reader of
// the auth headers, signup and vetra.account) on a secrets.json that holds
// the input, against nlohmann's parser as the oracle. A file that is not a
// JSON object gives no secrets and is unusable; in an object,
// each string member gives its text, any other member the empty text, and
// the last of a repeated name wins.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cmd/vetra-app/secrets_file.h"
#include "fuzz/check.h"
#include "fuzz/scratch_dir.h"

namespace {

using nlohmann::json;
using vetra::app::StringMap;

std::string gDir;

void Put(const std::string& path, std::string_view data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  FUZZ_CHECK(std::fwrite(data.data(), 1, data.size(), f) == data.size());
  FUZZ_CHECK(std::fclose(f) == 0);
}

// The oracle's map, or false where it cannot judge: texts that the JSON
// reader accepts on purpose and nlohmann refuses (invalid UTF-8, unpaired
// surrogate escapes, numbers beyond a double) and NUL bytes, at which
// nlohmann stops reading.
bool Oracle(std::string_view text, StringMap* out) {
  if (text.find('\0') != text.npos) return false;
  json v;
  try {
    v = json::parse(text);
  } catch (const json::parse_error& e) {
    std::string_view what = e.what();
    if (what.find("ill-formed UTF-8 byte") != what.npos || what.find("surrogate U+") != what.npos) return false;
    return true;  // refused: no secrets
  } catch (const json::out_of_range&) {
    return false;
  }
  if (text.starts_with("\xEF\xBB\xBF")) return true;  // the reader refuses a byte-order mark
  if (!v.is_object()) return true;
  for (const auto& [name, value] : v.items()) (*out)[name] = value.is_string() ? value.get<std::string>() : "";
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gDir = vetra::fuzz::MakeScratchDir({"secrets.json"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Put(gDir + "/secrets.json", text);
  auto read = vetra::app::ReadSecrets(gDir + "/secrets.json").value();
  FUZZ_CHECK(read != nullptr);
  const StringMap& got = read->text;
  FUZZ_CHECK(!read->unusable || got.empty());
  StringMap want;
  if (Oracle(text, &want)) FUZZ_CHECK(got == want);
  return 0;
}

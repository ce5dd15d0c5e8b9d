// The secrets file as the readers of this program see it: loadSecrets (the
// auth header's reader) and signupReadSecrets (signup's and account's) on a
// secrets.json that holds the input, against nlohmann's parser as the
// oracle, and against each other. A file that is not a JSON object gives no secrets; in an object,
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

#include "cmd/vetra-app/config.h"
#include "cmd/vetra-app/signup.h"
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
  StringMap got = vetra::app::loadSecrets(gDir + "/manifest.json").value();
  FUZZ_CHECK(vetra::app::signupReadSecrets(gDir + "/secrets.json").value() == got);
  StringMap want;
  if (Oracle(text, &want)) FUZZ_CHECK(got == want);
  return 0;
}

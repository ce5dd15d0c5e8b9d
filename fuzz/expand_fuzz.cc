// expandSecrets against a literal restatement of its passes: find the first
// "${" from the beginning of the text, the first "}" after it, replace the
// reference by the environment's or the secrets' value, start again. The
// input's first line is the template; each further line is a secret,
// "name<TAB>value". Three environment variables take part as well.
//
// The restatement costs a search of the whole text per pass, so it is
// compared only while it stays small; past that the expansion must still
// end, within the bounds that stop self-referring values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/vetra-app/config.h"
#include "fuzz/check.h"

namespace {

using vetra::app::StringMap;

constexpr size_t kMaxPasses = 2000;
constexpr size_t kMaxText = 1 << 16;

const char* Env(const std::string& name) {
  if (name.empty() || name.find('=') != name.npos || name.find('\0') != name.npos) return nullptr;
  const char* v = std::getenv(name.c_str());
  return v && *v ? v : nullptr;
}

// The passes as stated; false when the bounds above were reached.
bool Expand(std::string text, const StringMap& secrets, std::string* out) {
  for (size_t pass = 0; pass < kMaxPasses && text.size() < kMaxText; ++pass) {
    size_t open = text.find("${");
    if (open == text.npos) return *out = text, true;
    size_t close = text.find('}', open + 2);
    if (close == text.npos) return *out = text, true;
    std::string name = text.substr(open + 2, close - open - 2);
    std::string value;
    if (const char* e = Env(name)) {
      value = e;
    } else if (auto it = secrets.find(name); it != secrets.end()) {
      value = it->second;
    }
    text.replace(open, close - open + 1, value);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("VETRA_FUZZ_A", "x${VETRA_FUZZ_B}", 1);
  setenv("VETRA_FUZZ_B", "y", 1);
  setenv("VETRA_FUZZ_LOOP", "${VETRA_FUZZ_LOOP}${", 1);
  setenv("VETRA_FUZZ_EMPTY", "", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t eol = in.find('\n');
  std::string tmpl(in.substr(0, eol));
  StringMap secrets;
  while (eol != in.npos) {
    in.remove_prefix(eol + 1);
    eol = in.find('\n');
    std::string_view line = in.substr(0, eol);
    size_t tab = line.find('\t');
    secrets[std::string(line.substr(0, tab))] = tab == line.npos ? "" : std::string(line.substr(tab + 1));
  }

  std::string got = vetra::app::expandSecrets(tmpl, secrets);
  std::string want;
  // Inputs up to 4096 bytes cannot insert 16 MiB in kMaxPasses passes, so
  // the implementation's bounds never cut a compared expansion short.
  if (size <= 4096 && Expand(tmpl, secrets, &want)) {
    FUZZ_CHECK(got == want);
  } else {
    // Bounded by the implementation's limits: 65,536 references and 16 MiB
    // of inserted text (plus the last value and the template itself).
    FUZZ_CHECK(got.size() <= tmpl.size() + (16u << 20) + size);
  }
  return 0;
}

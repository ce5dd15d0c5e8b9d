// RewriteSecrets on a secrets.json that holds the input (after its
// first byte, which picks the keys to add). The promise under test: nothing
// stored is lost or torn. A merge that fails leaves the file byte for byte
// as it was; one that succeeds keeps every member of the old file (a
// non-empty text always; any other value unless a new key replaces it),
// adds the new keys where the file had no non-empty text, writes the
// program's layout with mode 0600, and leaves no temporary file behind.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vetra-app/secrets_file.h"
#include "fuzz/check.h"
#include "fuzz/scratch_dir.h"
#include "internal/base/fs.h"
#include "internal/base/json.h"

namespace {

namespace vj = vetra::json;
using StringMap = std::map<std::string, std::string>;

std::string gDir;

void Put(const std::string& path, std::string_view data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  FUZZ_CHECK(std::fwrite(data.data(), 1, data.size(), f) == data.size());
  FUZZ_CHECK(std::fclose(f) == 0);
}

const std::vector<StringMap> kAdds = {
    {{"VETRA_API_KEY", "sk_new"}, {"VETRA_ACCOUNT_EMAIL", "new@example.test"}},
    {{"VETRA_API_KEY", "sk_new"}},
    {{"VETRA_API_KEY", ""}, {"other", "x"}},
    {{"a", "<&>\u2028"}, {"", "empty name"}, {"A", "\xff"}},
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gDir = vetra::fuzz::MakeScratchDir({"secrets.json", "secrets.json.tmp"});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const StringMap& add = kAdds[data[0] % kAdds.size()];
  std::string_view before(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string path = gDir + "/secrets.json";
  Put(path, before);
  chmod(path.c_str(), 0600);

  auto st = vetra::app::RewriteSecrets(path, add);
  auto after = vetra::base::ReadFile(path);
  FUZZ_CHECK(after.has_value());
  FUZZ_CHECK(access((path + ".tmp").c_str(), F_OK) != 0);
  if (!st) {
    FUZZ_CHECK(*after == before);
    return 0;
  }
  // A file that is not a JSON object (or null) cannot be merged without
  // losing what it holds.
  auto old = vj::Members(before);
  FUZZ_CHECK(old.has_value());

  struct stat info;
  FUZZ_CHECK(stat(path.c_str(), &info) == 0 && (info.st_mode & 0777) == 0600);
  FUZZ_CHECK(after->ends_with("}\n"));
  auto members = vj::Members(*after);
  FUZZ_CHECK(members.has_value());
  FUZZ_CHECK(vj::Indent(vj::Compact(*after).value()) + "\n" == *after);
  std::map<std::string, std::string> now;  // name to compact value
  for (const auto& m : *members) {
    FUZZ_CHECK(!now.contains(m.name));  // written once each, sorted
    now[m.name] = vj::Compact(m.value).value();
  }

  std::map<std::string, std::string> was;  // the last of repeated names wins
  for (const auto& m : *old) was[m.name] = std::string(m.value);
  for (const auto& [name, raw] : was) {
    auto it = now.find(name);
    FUZZ_CHECK(it != now.end());
    bool text = vj::KindOf(raw) == vj::Kind::kString;
    std::string oldText = text ? vj::DecodeString(raw).value() : "";
    auto a = add.find(name);
    bool replaced = a != add.end() && !a->second.empty() && oldText.empty();
    if (replaced) {
      FUZZ_CHECK(it->second == vj::Quote(a->second));
    } else if (text) {
      FUZZ_CHECK(vj::DecodeString(it->second).value() == vj::DecodeString(vj::Quote(oldText)).value());
    } else {
      FUZZ_CHECK(it->second == vj::Compact(raw).value());
    }
  }
  for (const auto& [name, value] : add) {
    if (value.empty() || was.contains(name)) continue;
    FUZZ_CHECK(now.contains(name) && now[name] == vj::Quote(value));
  }
  return 0;
}

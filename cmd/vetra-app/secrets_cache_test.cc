#include "cmd/vetra-app/secrets_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cmd/vetra-app/secrets_testing.h"
#include "internal/testsupport/tempdir.h"

namespace vetra::app {
namespace {

using testsupport::TempDir;

std::string keyIn(const std::string& path) {
  StringMap m = secretsText(path).value();
  auto it = m.find("VETRA_API_KEY");
  return it == m.end() ? "<none>" : it->second;
}

std::string secrets(std::string_view key) { return R"({"VETRA_API_KEY":")" + std::string(key) + "\"}"; }

// Writes text over the file in place (same inode), truncating it first.
void overwrite(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

void setMtime(const std::string& path, const timespec& t) {
  const timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

timespec mtimeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mtim;
}

// A version that is kept is dropped by any change, however little it
// leaves to see: the same size and the same modification time still
// change the inode or the change time.
TEST(SecretsCache, AnyChangeIsReadOnTheNextCall) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&, const std::string&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"unchanged", [](const TempDir&, const std::string&) {}, "k-1"},
      {"rewritten in place, same size and modification time",
       [](const TempDir&, const std::string& p) {
         timespec t = mtimeOf(p);
         overwrite(p, secrets("k-2"));
         setMtime(p, t);
       },
       "k-2"},
      {"replaced by rename, same size and modification time",
       [](const TempDir& d, const std::string& p) {
         timespec t = mtimeOf(p);
         std::string next = d.write("next.json", secrets("k-3"));
         setMtime(next, t);
         ASSERT_EQ(std::rename(next.c_str(), p.c_str()), 0);
       },
       "k-3"},
      {"removed", [](const TempDir&, const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }, "<none>"},
      {"no longer JSON", [](const TempDir&, const std::string& p) { overwrite(p, "{\"VETRA_API_KEY\":\"k-"); },
       "<none>"},
  };
  TempDir dir;
  std::vector<std::string> paths;
  for (size_t i = 0; i < std::size(cases); ++i)
    paths.push_back(dir.write("secrets-" + std::to_string(i) + ".json", secrets("k-1")));
  // Versions are kept once their change time is a second old.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    ASSERT_EQ(keyIn(paths[i]), "k-1");
    ASSERT_EQ(keyIn(paths[i]), "k-1");
    cases[i].change(dir, paths[i]);
    EXPECT_EQ(keyIn(paths[i]), cases[i].want);
  }
}

// Where file times come from a coarse clock (Linux before 6.13), a write
// in the same tick as the read before it can leave every part of the stamp
// as it was: a version that new is read again on each call.
TEST(SecretsCache, AFreshVersionIsNotKept) {
  TempDir dir;
  std::string p = dir.write("secrets.json", secrets("k-1"));
  for (int i = 2; i < 20; ++i) {
    std::string want = "k-" + std::to_string(i % 10);
    timespec t = mtimeOf(p);
    ASSERT_NE(keyIn(p), "<none>");
    overwrite(p, secrets(want));
    setMtime(p, t);
    ASSERT_EQ(keyIn(p), want) << "round " << i;
  }
}

// Calls at once share a read, a version too young to keep included: one
// decodes while the others wait, and a call that came after the file was
// read waits and reads it anew, once for all such calls. A change written
// after that is seen by the next call.
TEST(SecretsCache, ConcurrentCallsShareOneRead) {
  TempDir dir;
  std::string p = dir.write("secrets.json", secrets("k-1"));
  std::atomic<int> decodes{0};
  SecretsCache cache([&](const std::string&, const std::string& text) {
    ++decodes;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // long enough for every caller to arrive
    return Secrets{.text = {{"text", text}}, .raw = {}, .unusable = std::nullopt};
  });
  constexpr int kCallers = 16;
  std::vector<std::thread> callers;
  std::atomic<int> ready{0};
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&] {
      ++ready;
      while (ready < kCallers) std::this_thread::yield();
      auto got = cache.ReadShared(p);
      ASSERT_TRUE(got && *got);
      EXPECT_FALSE((*got)->unusable);
      EXPECT_EQ((*got)->text.at("text"), secrets("k-1"));
    });
  for (auto& t : callers) t.join();
  EXPECT_LE(decodes.load(), 2);
  overwrite(p, secrets("k-2"));
  auto after = cache.ReadShared(p);
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->text.at("text"), secrets("k-2"));
}

// A read that fails for want of a descriptor is an error, never "no
// file"; once descriptors are there the file is read.
TEST(SecretsCache, NoDescriptorIsAnErrorNotAMissingFile) {
  TempDir dir;
  std::string p = dir.write("secrets.json", secrets("k-1"));
  SecretsCache cache([](const std::string&, const std::string&) { return Secrets{.text = {{"read", "yes"}}, .raw = {}, .unusable = std::nullopt}; });
  std::vector<int> held;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) held.push_back(fd);  // fill the table
  auto full = cache.ReadShared(p);
  for (int fd : held) ::close(fd);
  ASSERT_FALSE(full);
  EXPECT_EQ(base::ErrnoOf(full.error()), EMFILE);
  EXPECT_EQ(full.error().text(), "open " + p + ": too many open files");
  auto later = cache.ReadShared(p);
  ASSERT_TRUE(later && *later);
}

}  // namespace
}  // namespace vetra::app

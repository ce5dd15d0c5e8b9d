/*
 * Checks the file helpers against a real file system: the content, mode and directory entries left
 * behind, and the exact text and errno of failures. The path functions are checked from tables,
 * since they never touch the disk. Error texts are compared whole because they must name the
 * caller's path and not the temporary file behind it. The umask, the file-size limit and the
 * SIGXFSZ handler belong to the whole process, so the tests that change them put them back.
 */
#include "internal/base/fs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/testsupport/tempdir.h"

namespace vetra::base {
namespace {

using testsupport::TempDir;

// Drops the file type and keeps the permission, setuid, setgid and sticky bits, so that the result
// compares directly with a literal such as 0600.
mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Uses lstat so that a dangling link counts as present; stat would follow it and report nothing
// there.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The names in a directory.
std::set<std::string> names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Sets the process umask for the scope of a test.
class ScopedUmask {
 public:
  // umask(2) returns the mask it replaces, which the destructor puts back even when a failed
  // ASSERT leaves the test early.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(FsTest, ReadFileReadsEverything) {
  TempDir dir;
  std::string data(200'000, 'x');  // more than one read
  // An embedded NUL shows that the length comes from the bytes read, not from a terminator.
  data[7] = '\0';
  data.back() = 'z';
  auto got = ReadFile(dir.write("big", data));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, data);

  // Longer than the first read reserves: the text grows as it is read.
  std::string longer(5'000'000, 'y');
  longer.back() = 'z';
  // The buffer starts at 1,048,577 bytes and doubles three times, through 2,097,154 and 4,194,308
  // to 8,388,616, before it is cut back to the 5,000,000 bytes read.
  auto gotLonger = ReadFile(dir.write("longer", longer));
  ASSERT_TRUE(gotLonger.has_value()) << gotLonger.error().text();
  EXPECT_EQ(*gotLonger, longer);

  auto empty = ReadFile(dir.write("empty", ""));
  ASSERT_TRUE(empty.has_value()) << empty.error().text();
  EXPECT_EQ(*empty, "");
}

TEST(FsTest, StampIfPresentTellsAMissingFileFromAFailure) {
  TempDir dir;
  const std::string file = dir.write("f", "x");
  auto present = StampIfPresent(file);
  ASSERT_TRUE(present.has_value()) << present.error().text();
  ASSERT_TRUE(present->has_value());
  EXPECT_TRUE(**present == StampOf(file).value());

  // Absence is a successful answer: the Result holds a value, and the optional inside it is empty.
  auto missing = StampIfPresent(dir.file("missing"));
  ASSERT_TRUE(missing.has_value()) << missing.error().text();
  EXPECT_FALSE(missing->has_value());

  // A path below a regular file gives ENOTDIR rather than ENOENT, so it is reported as a failure
  // and not as a missing file.
  auto under = StampIfPresent(file + "/under");
  ASSERT_FALSE(under.has_value());
  EXPECT_EQ(under.error().text(), "stat " + file + "/under: not a directory");
  EXPECT_EQ(ErrnoOf(under.error()), ENOTDIR);
}

TEST(FsTest, ReadFileErrorsCarryErrno) {
  TempDir dir;
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a directory read-only succeeds, so its error says "read", with EISDIR chosen by
  // ReadFileStamped after fstat. The FIFO and device errors are made from text alone, hence code
  // 0.
  const struct {
    std::string path, text;
    int code;
  } cases[] = {
      {dir.file("missing"), "open " + dir.file("missing") + ": no such file or directory", ENOENT},
      {dir.path(), "read " + dir.path() + ": is a directory", EISDIR},
      {dir.write("f", "x") + "/under", "open " + dir.file("f") + "/under: not a directory", ENOTDIR},
      // Neither is waited on: a FIFO without a writer would block the open,
      // a device may never end.
      {fifo, "read " + fifo + ": is a FIFO, not a regular file", 0},
      {"/dev/zero", "read /dev/zero: is a character device, not a regular file", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = ReadFile(c.path);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.text);
    EXPECT_EQ(ErrnoOf(got.error()), c.code);
    EXPECT_EQ(ErrnoOf(Wrap(got.error(), "config")), c.code);
  }
}

// Two rows show how ".." is bounded. "abc/def/../../.." shrinks to "abc", then to nothing, and the
// third ".." is kept because a relative path may climb; the rooted form stops at "/". Once kept, a
// leading ".." cannot be removed by a later one, which is how the "mno" row ends with two of them.
// "..abc" is an ordinary name, as only a whole element equal to ".." counts.
TEST(FsTest, CleanIsLexical) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"/", "/"},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"../../abc", "../../abc"},
      {"abc/", "abc"},
      {"/abc/", "/abc"},
      {"./", "."},
      {"../../", "../.."},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc//", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"/..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"../a/..", ".."},
      {"..abc/.d", "..abc/.d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Clean(c.in), c.want);
  }
}

// Dir cuts just after the last slash and cleans the rest, so "x/" gives "x" and not ".". Join puts
// a slash between its parts before cleaning, so a rooted second part does not start over: "/a" and
// "/b" pass through "/a//b" to "/a/b". Two empty parts give "", where Clean alone would give ".".
TEST(FsTest, DirAndJoin) {
  const struct {
    std::string in, want;
  } dirs[] = {
      {"", "."},           {".", "."},          {"/.", "/"},           {"/", "/"},
      {"////", "/"},       {"/foo", "/"},       {"x/", "x"},           {"abc", "."},
      {"abc/def", "abc"},  {"a/b/.x", "a/b"},   {"a//b/../c/f", "a/c"}, {"/app/secrets.json", "/app"},
  };
  for (const auto& c : dirs) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Dir(c.in), c.want);
  }
  const struct {
    std::string a, b, want;
  } joins[] = {
      {"a", "b", "a/b"},   {"a", "", "a"},     {"", "b", "b"},          {"/", "a", "/a"},
      {"/", "", "/"},      {"a/", "b", "a/b"}, {"a/", "", "a"},         {"", "", ""},
      {"a", "../b", "b"},  {"/a", "/b", "/a/b"}, {"/app", "config.json", "/app/config.json"},
  };
  for (const auto& c : joins) {
    SCOPED_TRACE(c.a + " + " + c.b);
    EXPECT_EQ(Join(c.a, c.b), c.want);
  }
}

TEST(FsTest, MkdirAllCreatesParents) {
  TempDir dir;
  // MkdirAll leaves the umask in force, unlike the file writers; 022 takes nothing from 0750, so
  // the modes below come out whole.
  ScopedUmask mask(022);
  const std::string deep = dir.file("a/b/c");
  ASSERT_TRUE(MkdirAll(deep + "/", 0750).has_value());
  EXPECT_EQ(modeOf(dir.file("a")), 0750);
  EXPECT_EQ(modeOf(deep), 0750);
  // Already there: no error, and nothing changes.
  ASSERT_TRUE(MkdirAll(deep, 0700).has_value());
  EXPECT_EQ(modeOf(deep), 0750);
  ASSERT_TRUE(MkdirAll("/", 0755).has_value());

  const std::string file = dir.write("file", "x");
  // Both paths give the same error: for the longer one the recursion climbs to the file itself,
  // finds that it is no directory, and hands that error back unchanged.
  for (const std::string& path : {file, file + "/sub/dir"}) {
    SCOPED_TRACE(path);
    auto st = MkdirAll(path, 0755);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "mkdir " + file + ": not a directory");
    EXPECT_EQ(ErrnoOf(st.error()), ENOTDIR);
  }
}

TEST(FsTest, WriteNewFileCreatesExclusivelyWithExactMode) {
  TempDir dir;
  ScopedUmask mask(077);  // the chosen mode wins over the umask
  const std::string path = dir.file("identity");
  ASSERT_TRUE(WriteNewFile(path, "first", 0644).has_value());
  EXPECT_EQ(modeOf(path), 0644);
  EXPECT_EQ(ReadFile(path).value(), "first");

  // The second content gets as far as its temporary file; link(2) then refuses the taken name, so
  // the first file keeps both its content and its mode.
  auto again = WriteNewFile(path, "second", 0600);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "open " + path + ": file exists");
  EXPECT_EQ(ErrnoOf(again.error()), EEXIST);
  EXPECT_EQ(ReadFile(path).value(), "first");
  EXPECT_EQ(modeOf(path), 0644);

  // Parent directories are not created, so making the temporary file already fails.
  auto noDir = WriteNewFile(dir.file("none/x"), "x", 0600);
  ASSERT_FALSE(noDir.has_value());
  EXPECT_EQ(ErrnoOf(noDir.error()), ENOENT);
}

// A reader that looks while the file is being created finds nothing or all
// of it, never an empty or partial file, and no temporary file stays.
TEST(FsTest, WriteNewFileAppearsWhole) {
  TempDir dir;
  const std::string path = dir.file("identity");
  // Four MiB keep the write going long enough for the reader to have a chance of looking in the
  // middle of it.
  const std::string data(4 << 20, 'k');
  for (int round = 0; round < 10; round++) {
    std::atomic<bool> done{false};
    std::atomic<int> partial{0};
    std::thread reader([&] {
      while (!done) {
        auto got = ReadFile(path);
        // A failed read is not counted, since the file may rightly be absent; only a successful
        // read of another length is.
        if (got && got->size() != data.size()) partial++;
      }
    });
    ASSERT_TRUE(WriteNewFile(path, data, 0600).has_value());
    done = true;
    reader.join();
    EXPECT_EQ(partial.load(), 0);
    // WriteNewFile refuses an existing path, so the next round needs the name free again.
    ASSERT_EQ(::unlink(path.c_str()), 0);
  }
  ASSERT_TRUE(WriteNewFile(path, "x", 0600).has_value());
  EXPECT_FALSE(WriteNewFile(path, "y", 0600).has_value());
  // One entry is left after a successful and a refused write, so both removed their temporary
  // name.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(FsTest, ReplaceFileSwapsContentAndMode) {
  TempDir dir;
  // The old content is longer than the new, so a tail left by overwriting in place would show.
  const std::string path = dir.write("secrets.json", "old content that is longer");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(ReplaceFile(path, "{}\n", 0600).has_value());
  EXPECT_EQ(ReadFile(path).value(), "{}\n");
  EXPECT_EQ(modeOf(path), 0600);
  EXPECT_EQ(names(dir.path()), std::set<std::string>{"secrets.json"});

  // A file that did not exist yet.
  const std::string fresh = dir.file("fresh");
  ASSERT_TRUE(ReplaceFile(fresh, "new", 0600).has_value());
  EXPECT_EQ(ReadFile(fresh).value(), "new");
}

// Whatever stands at the names a temporary file once had (a left-over
// file, a directory, a link to a file elsewhere, a link to nowhere) is
// neither opened nor followed nor removed.
TEST(FsTest, ReplaceFileNeverUsesWhatStandsBesideIt) {
  TempDir dir, elsewhere;
  const std::string victim = elsewhere.write("victim", "victim's own");
  // The mode differs from the 0600 passed to ReplaceFile, so a chmod that went through a planted
  // link would show as well as a write.
  ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
  const std::string nowhere = elsewhere.file("created-by-a-dangling-link");
  struct Case {
    const char* name;
    std::function<void(const std::string& at)> plant;
  } cases[] = {
      {"a left-over file", [&](const std::string&) { dir.write("secrets.json.tmp", "stale"); }},
      {"a directory", [](const std::string& at) { ASSERT_EQ(::mkdir(at.c_str(), 0700), 0); }},
      {"a link to a file", [&](const std::string& at) { ASSERT_EQ(::symlink(victim.c_str(), at.c_str()), 0); }},
      {"a dangling link", [&](const std::string& at) { ASSERT_EQ(::symlink(nowhere.c_str(), at.c_str()), 0); }},
  };
  const std::string path = dir.file("secrets.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all removes a link itself and not its target, so the victim outlives the rounds;
    // finding nothing in the first round is no error.
    std::filesystem::remove_all(path + ".tmp");
    c.plant(path + ".tmp");
    // The case's name serves as content, so each round writes something new and a replacement that
    // did nothing would be noticed.
    ASSERT_TRUE(ReplaceFile(path, c.name, 0600).has_value());
    EXPECT_EQ(ReadFile(path).value(), c.name);
    EXPECT_EQ(modeOf(path), 0600);
    // Exactly two names: the planted entry is still there, and the randomly named temporary file
    // is gone.
    EXPECT_EQ(names(dir.path()), (std::set<std::string>{"secrets.json", "secrets.json.tmp"}));
    EXPECT_EQ(ReadFile(victim).value(), "victim's own");
    EXPECT_EQ(modeOf(victim), 0644);
    EXPECT_FALSE(exists(nowhere));
  }
}

TEST(FsTest, ReplaceFileLeavesOldFileWhenTempCannotBeOpened) {
  TempDir dir;
  // The error names the destination the caller gave, although the call that failed was the
  // creation of the temporary file.
  auto missing = ReplaceFile(dir.file("none/f"), "x", 0600);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "open " + dir.file("none/f") + ": no such file or directory");
  EXPECT_EQ(ErrnoOf(missing.error()), ENOENT);
  EXPECT_TRUE(names(dir.path()).empty());
}

TEST(FsTest, ReplaceFileLeavesOldFileWhenWriteFails) {
  TempDir dir;
  const std::string path = dir.write("secrets.json", "old");
  // A file-size limit makes the write fail part-way (EFBIG) even for root;
  // SIGXFSZ is ignored so that the failure is an error, not a signal.
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = saved;
  // Of the 100 bytes, the first write stores 10 and returns short; writeAll goes on with the other
  // 90, and that write fails with EFBIG. Only the soft limit is lowered, so it can be raised again
  // without privileges.
  limit.rlim_cur = 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  auto st = ReplaceFile(path, std::string(100, 'n'), 0600);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // Limit and handler are restored before the first ASSERT on the outcome, which could otherwise
  // leave them changed for later tests.
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "write " + path + ": file too large");
  EXPECT_EQ(ErrnoOf(st.error()), EFBIG);
  EXPECT_EQ(ReadFile(path).value(), "old");
  EXPECT_FALSE(exists(path + ".tmp"));
  // The whole listing is compared because the temporary name ends in random characters and cannot
  // be asked for directly.
  EXPECT_EQ(names(dir.path()), std::set<std::string>{"secrets.json"});
}

TEST(FsTest, ReplaceFileRemovesItsTemporaryFileWhenTheRenameFails) {
  TempDir dir;
  const std::string path = dir.file("secrets.json");
  // A directory at the destination lets writing, syncing and closing the temporary file succeed,
  // so that only the rename fails and the cleanup runs with renamed still false.
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  dir.write("secrets.json/inside", "kept");
  auto st = ReplaceFile(path, "new", 0600);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "rename " + path + ": is a directory");
  EXPECT_EQ(ErrnoOf(st.error()), EISDIR);
  EXPECT_EQ(names(dir.path()), std::set<std::string>{"secrets.json"});
  EXPECT_EQ(ReadFile(path + "/inside").value(), "kept");
}

}  // namespace
}  // namespace vetra::base

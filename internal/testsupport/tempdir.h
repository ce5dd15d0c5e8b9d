// A temporary directory for the scope of a test.
#pragma once

#include <string>
#include <string_view>

namespace vetra::testsupport {

// Creates a fresh directory under $TMPDIR (or /tmp) and removes it with
// everything in it when destroyed. Aborts the test program if it cannot be
// created.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string file(std::string_view name) const;
  // Writes data to path()/name (created or truncated, mode 0644) and
  // returns the file's path; aborts on failure.
  std::string write(std::string_view name, std::string_view data) const;

 private:
  std::string path_;
};

}  // namespace vetra::testsupport

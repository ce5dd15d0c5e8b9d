/*
 * Makes a uniquely named directory, writes files into it for a test, and deletes the whole tree at
 * the end of the scope.
 */
#include "internal/testsupport/tempdir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vetra::testsupport {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vetra-test-XXXXXX";
  // mkdtemp replaces the X's in place, so tmpl holds the real name afterwards.
  if (!::mkdtemp(tmpl.data())) {
    std::perror("TempDir: mkdtemp");
    std::abort();
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload does not throw on a file system error, which would end the program in
  // a destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(std::string_view name) const { return path_ + "/" + std::string(name); }

std::string TempDir::write(std::string_view name, std::string_view data) const {
  std::string p = file(name);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  // Closed before the check, so that a failure in flushing the last bytes is seen too.
  out.close();
  if (!out) {
    std::fprintf(stderr, "TempDir: cannot write %s\n", p.c_str());
    std::abort();
  }
  return p;
}

}  // namespace vetra::testsupport

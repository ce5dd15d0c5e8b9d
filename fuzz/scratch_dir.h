// A scratch directory for the files a fuzz target writes on every run.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace vetra::fuzz {

// Makes the directory, in memory (/dev/shm) where the system offers it,
// else in /tmp, and returns its path; at exit the named files in it and the
// directory itself are removed. Aborts when no directory can be made. For
// one call per process, from LLVMFuzzerInitialize.
inline std::string MakeScratchDir(std::vector<std::string> files) {
  char dir[] = "/dev/shm/vetra-fuzz-XXXXXX";
  char fallback[] = "/tmp/vetra-fuzz-XXXXXX";
  const char* made = mkdtemp(dir);
  if (!made) made = mkdtemp(fallback);
  if (!made) std::abort();
  static std::string path;
  static std::vector<std::string> names;
  path = made;
  names = std::move(files);
  std::atexit([] {
    for (const auto& name : names) unlink((path + "/" + name).c_str());
    rmdir(path.c_str());
  });
  return path;
}

}  // namespace vetra::fuzz

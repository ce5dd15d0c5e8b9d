// The program's version: the project version of the build, and the git
// revision it was built from when the build had one. Defined in a file that
// the build generates (cmake/version.cc.in), in the library vetra_version.
#pragma once

#include <string>
#include <string_view>

namespace vetra::base {

std::string_view ProjectVersion();  // "0.1.0"
std::string_view GitRevision();     // short hash, or "" when unknown

// "0.1.0 (git 1a2b3c4d5e6f)", or "0.1.0" without a revision.
inline std::string Version() {
  std::string v(ProjectVersion());
  if (!GitRevision().empty()) v.append(" (git ").append(GitRevision()).append(")");
  return v;
}

// The --version output of a program: "vetra-app 0.1.0 (git 1a2b3c4d5e6f)\n".
inline std::string VersionLine(std::string_view program) {
  return std::string(program) + " " + Version() + "\n";
}

}  // namespace vetra::base

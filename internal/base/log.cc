#include "internal/base/log.h"

#include <cstdio>
#include <unistd.h>

#include "internal/base/eintr.h"

namespace vetra::base {

std::string LogPrefix(std::time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void Log(std::string_view text) {
  std::string line = LogPrefix(std::time(nullptr));
  line.append(text);
  if (line.back() != '\n') line += '\n';
  // One write call per line: standard error is shared by every thread, and
  // a line split over two calls could be interleaved with another.
  RetryOnEintr([&] { return ::write(STDERR_FILENO, line.data(), line.size()); });
}

void Fatal(std::string_view text) {
  Log(text);
  ::_exit(1);
}

}  // namespace vetra::base

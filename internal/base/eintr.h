// Retrying system calls that a signal interrupted.
#pragma once

#include <cerrno>

namespace vetra::base {

// Calls f() again for as long as it returns -1 with errno EINTR, and
// returns what the last call returned, errno as that call left it. For
// calls that report failure as -1 and errno (read, write, open, poll,
// accept4, ...); never for close(2), which releases the descriptor even
// when interrupted, so that a retry could close one that another thread has
// just opened.
template <class F>
auto RetryOnEintr(F&& f) {
  for (;;) {
    auto r = f();
    if (r != -1 || errno != EINTR) return r;
  }
}

}  // namespace vetra::base

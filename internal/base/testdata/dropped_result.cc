// Drops a Status and a Result: the compiler must warn about both (the test
// dropped_result_warns in ../CMakeLists.txt compiles this file and looks
// for the two warnings). The checked calls and the (void) cast must not warn.
#include "internal/base/error.h"

namespace vetra::base {

Status check();
Result<int> count();

int use() {
  check();
  count();
  (void)check();
  if (!check()) return 0;
  return *count();
}

}  // namespace vetra::base

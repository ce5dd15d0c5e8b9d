// libcurl's process-wide set-up (curl_global_init), done once, before the
// first exchange. main calls it before any thread starts, as libcurl asks;
// the transport calls it too, for programs and tests without that main.
#pragma once

#include "internal/base/error.h"

namespace vetra::backend {

// Sets libcurl up unless that is done; its error when it fails (a later
// call tries again).
base::Status InitCurl();

}  // namespace vetra::backend

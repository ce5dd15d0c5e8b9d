// libcurl, loaded when it is first needed.
//
// The program does not link libcurl: this module defines the libcurl
// functions that the program calls, and each of them loads libcurl
// ("libcurl.so.4") and runs curl_global_init on first use, then forwards
// to the library's own function. libcurl and the libraries it pulls in
// (OpenSSL, nghttp2, Kerberos, LDAP, ...) are about 8 MiB resident once
// loaded and 4 ms of loading; a process that never calls the backend never
// pays for them, and one that does pays once, on its first backend call.
//
// A failed load is not remembered: the next call tries again (a process
// that had run out of descriptors may load the library later). Until
// libcurl is loaded, curl_easy_init and curl_multi_init give NULL and
// curl_global_init fails; the functions that take a handle are never
// reached without one.
//
// Thread-safety: any function may be called from any thread at any time;
// the first load is done once, under a lock.
#pragma once

#include "internal/base/error.h"

namespace vetra::backend {

// Loads and initialises libcurl unless that is done; on failure, the
// loader's reason, such as "libcurl.so.4: cannot open shared object file:
// No such file or directory".
base::Status LoadCurl();

// Whether libcurl is loaded in this process (by this module or by anyone).
bool CurlLoaded();

}  // namespace vetra::backend

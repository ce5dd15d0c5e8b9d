// libcurl, loaded when it is first needed and called through a table.
//
// The program does not link libcurl: LoadCurl opens "libcurl.so.4" on the
// first backend exchange, runs curl_global_init, and finds each function
// the program calls with dlsym, into a table of function pointers. libcurl
// and the libraries it pulls in (OpenSSL, nghttp2, Kerberos, LDAP, ...)
// are about 8 MiB resident once loaded and 4 ms of loading; a process that
// never calls the backend never pays for them, and one that does pays
// once. No name of libcurl's is defined here, so another library in the
// process may link libcurl itself.
//
// A failed load is not remembered: the next LoadCurl tries again (a
// process that had run out of descriptors may load the library later).
//
// Calls go through the table: Curl().easy_setopt(easy, CURLOPT_URL, url).
// The variadic ones (easy_setopt, easy_getinfo, multi_setopt) are reached
// through a pointer, so libcurl's compile-time checks of their argument
// types do not apply: a numeric option takes a long (1L, not 1), as libcurl
// reads it.
//
// Thread-safety: LoadCurl and Curl may be called from any thread at any
// time; the first load is done once, under a lock.
#pragma once

#include <curl/curl.h>

#include "internal/base/error.h"

// Every libcurl function that the program calls, without its "curl_"
// prefix; the table and the loader are both made from this list.
#define VETRA_CURL_FUNCTIONS(X) \
  X(global_init)                \
  X(easy_init)                  \
  X(easy_setopt)                \
  X(easy_cleanup)               \
  X(easy_getinfo)               \
  X(easy_reset)                 \
  X(easy_strerror)              \
  X(slist_append)               \
  X(slist_free_all)             \
  X(multi_init)                 \
  X(multi_setopt)               \
  X(multi_add_handle)           \
  X(multi_remove_handle)        \
  X(multi_perform)              \
  X(multi_poll)                 \
  X(multi_wakeup)               \
  X(multi_info_read)            \
  X(multi_cleanup)              \
  X(version_info)

namespace vetra::backend {

// libcurl's functions as found in the loaded library: easy_init is
// curl_easy_init, and so on. The members drop the prefix because libcurl
// defines its checked functions as macros of their own names.
struct CurlApi {
#define VETRA_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  VETRA_CURL_FUNCTIONS(VETRA_CURL_MEMBER)
#undef VETRA_CURL_MEMBER
};

// Loads and initialises libcurl unless that is done, and gives its table;
// on failure, the loader's reason, such as "libcurl.so.4: cannot open
// shared object file: No such file or directory".
base::Result<const CurlApi*> LoadCurl();

// The table of the loaded library. Only for code that holds a handle or a
// list that libcurl made, or that has had LoadCurl succeed: the process
// ends with a message when libcurl is not loaded.
const CurlApi& Curl();

}  // namespace vetra::backend

// Defines the libcurl functions that the program calls; each forwards to
// the function of the same name in libcurl, loaded on first use.
//
// curl.h declares these functions, so every definition here is checked
// against libcurl's own declaration. Its type-checking macros for the
// variadic functions are turned off in this file only: they would expand
// the definitions themselves.
#define CURL_DISABLE_TYPECHECK
#include "internal/backend/curl_loader.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <string>

// libcurl declares its variadic functions with an enum as the last named
// parameter, and clang notes that va_start after a parameter of a type that
// is promoted is undefined; the enum is passed as an int, which is how
// libcurl's own definitions of these functions take it too.
#ifdef __clang__
#pragma clang diagnostic ignored "-Wvarargs"
#endif

namespace {

constexpr const char* kLibrary = "libcurl.so.4";

// libcurl's own functions, as found in the loaded library.
struct CurlApi {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_reset)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLM* (*multi_init)();
  CURLMcode (*multi_setopt)(CURLM*, CURLMoption, ...);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd[], unsigned int, int, int*);
  CURLMcode (*multi_wakeup)(CURLM*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  CURLMcode (*multi_cleanup)(CURLM*);
};

std::mutex loadMu;
CurlApi api;                                  // written once, under loadMu, before it is published
std::atomic<const CurlApi*> loaded{nullptr};  // &api once libcurl is loaded and initialised

template <class F>
bool find(void* lib, const char* name, F& fn, std::string& why) {
  void* sym = dlsym(lib, name);
  if (!sym) {
    why = std::string(kLibrary) + ": no symbol " + name;
    return false;
  }
  fn = reinterpret_cast<F>(sym);
  return true;
}

// The loaded library's functions; nullptr and the reason when libcurl
// cannot be loaded or initialised.
const CurlApi* load(std::string& why) {
  if (const CurlApi* a = loaded.load(std::memory_order_acquire)) return a;
  std::lock_guard lock(loadMu);
  if (const CurlApi* a = loaded.load(std::memory_order_relaxed)) return a;
  void* lib = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* text = dlerror();
    why = text ? text : std::string("cannot load ") + kLibrary;
    return nullptr;
  }
  CurlApi a{};
  bool found = find(lib, "curl_global_init", a.global_init, why) && find(lib, "curl_easy_init", a.easy_init, why) &&
               find(lib, "curl_easy_setopt", a.easy_setopt, why) &&
               find(lib, "curl_easy_perform", a.easy_perform, why) &&
               find(lib, "curl_easy_cleanup", a.easy_cleanup, why) &&
               find(lib, "curl_easy_getinfo", a.easy_getinfo, why) && find(lib, "curl_easy_reset", a.easy_reset, why) &&
               find(lib, "curl_easy_strerror", a.easy_strerror, why) &&
               find(lib, "curl_slist_append", a.slist_append, why) &&
               find(lib, "curl_slist_free_all", a.slist_free_all, why) &&
               find(lib, "curl_multi_init", a.multi_init, why) &&
               find(lib, "curl_multi_setopt", a.multi_setopt, why) &&
               find(lib, "curl_multi_add_handle", a.multi_add_handle, why) &&
               find(lib, "curl_multi_remove_handle", a.multi_remove_handle, why) &&
               find(lib, "curl_multi_perform", a.multi_perform, why) &&
               find(lib, "curl_multi_poll", a.multi_poll, why) &&
               find(lib, "curl_multi_wakeup", a.multi_wakeup, why) &&
               find(lib, "curl_multi_info_read", a.multi_info_read, why) &&
               find(lib, "curl_multi_cleanup", a.multi_cleanup, why);
  if (!found) {
    dlclose(lib);
    return nullptr;
  }
  // The library stays loaded from here on, even when its set-up fails: a
  // later call runs the set-up again.
  if (CURLcode rc = a.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    why = std::string("curl_global_init: ") + a.easy_strerror(rc);
    return nullptr;
  }
  api = a;
  loaded.store(&api, std::memory_order_release);
  return &api;
}

const CurlApi* need() {
  std::string why;
  return load(why);
}

// For the functions that take a handle or list from libcurl: there is one
// only once libcurl is loaded.
const CurlApi* current() { return loaded.load(std::memory_order_acquire); }

// The one argument after a variadic function's option, read as the type
// that libcurl reads for that option number (long, object or function
// pointer, curl_off_t, blob pointer), and passed on as that type.
template <class Call>
auto forwardOption(int option, va_list ap, Call call) {
  using AnyFunction = void (*)();
  if (option < CURLOPTTYPE_OBJECTPOINT) return call(va_arg(ap, long));
  if (option < CURLOPTTYPE_FUNCTIONPOINT) return call(va_arg(ap, void*));
  if (option < CURLOPTTYPE_OFF_T) return call(va_arg(ap, AnyFunction));
  if (option < CURLOPTTYPE_BLOB) return call(va_arg(ap, curl_off_t));
  return call(va_arg(ap, void*));
}

}  // namespace

namespace vetra::backend {

base::Status LoadCurl() {
  std::string why;
  if (!load(why)) return base::Fail(why);
  return {};
}

}  // namespace vetra::backend

CURLcode curl_global_init(long flags) {
  const CurlApi* a = need();
  return a ? a->global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const CurlApi* a = need();
  return a ? a->easy_init() : nullptr;
}

CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  const CurlApi* a = current();
  if (!a) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc = forwardOption(option, ap, [&](auto value) { return a->easy_setopt(curl, option, value); });
  va_end(ap);
  return rc;
}

CURLcode curl_easy_perform(CURL* curl) {
  const CurlApi* a = current();
  return a ? a->easy_perform(curl) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* curl) {
  if (const CurlApi* a = current()) a->easy_cleanup(curl);
}

CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  const CurlApi* a = current();
  if (!a) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);  // every CURLINFO takes a pointer to its result
  va_end(ap);
  return a->easy_getinfo(curl, info, out);
}

void curl_easy_reset(CURL* curl) {
  if (const CurlApi* a = current()) a->easy_reset(curl);
}

const char* curl_easy_strerror(CURLcode code) {
  const CurlApi* a = need();
  return a ? a->easy_strerror(code) : "libcurl is not loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const CurlApi* a = need();
  return a ? a->slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (const CurlApi* a = current()) a->slist_free_all(list);
}

CURLM* curl_multi_init() {
  const CurlApi* a = need();
  return a ? a->multi_init() : nullptr;
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  const CurlApi* a = current();
  if (!a) return CURLM_BAD_HANDLE;
  va_list ap;
  va_start(ap, option);
  CURLMcode rc = forwardOption(option, ap, [&](auto value) { return a->multi_setopt(multi, option, value); });
  va_end(ap);
  return rc;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* curl) {
  const CurlApi* a = current();
  return a ? a->multi_add_handle(multi, curl) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* curl) {
  const CurlApi* a = current();
  return a ? a->multi_remove_handle(multi, curl) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  const CurlApi* a = current();
  return a ? a->multi_perform(multi, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* multi, curl_waitfd extra[], unsigned int extraCount, int timeoutMs, int* ready) {
  const CurlApi* a = current();
  return a ? a->multi_poll(multi, extra, extraCount, timeoutMs, ready) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  const CurlApi* a = current();
  return a ? a->multi_wakeup(multi) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  const CurlApi* a = current();
  return a ? a->multi_info_read(multi, left) : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  const CurlApi* a = current();
  return a ? a->multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

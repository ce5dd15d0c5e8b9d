/*
 * Runs repeated GETs of one URL on a single curl handle. The constructor sets the options once and
 * get() only repeats the transfer, so connection and headers carry over from call to call.
 */
#include "bench/direct_client.h"

#include "bench/harness.h"

namespace vetra::bench {
namespace {

size_t collect(char* data, size_t size, size_t n, void* p) {
  // curl may hand over a body in several pieces, so each is appended; returning any other count
  // would abort the transfer.
  static_cast<std::string*>(p)->append(data, size * n);
  return size * n;
}

}  // namespace

DirectClient::DirectClient(const std::string& url) {
  headers_ = curl_slist_append(headers_, "Accept: application/json");
  headers_ = curl_slist_append(headers_, "x-api-key: vk_bench_0123456789");
  curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
  curl_easy_setopt(easy_, CURLOPT_PROXY, "");
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &body_);
}

DirectClient::~DirectClient() {
  // curl keeps only a pointer to the header list, so the handle is cleaned up before the list is
  // freed.
  curl_easy_cleanup(easy_);
  curl_slist_free_all(headers_);
}

void DirectClient::get() {
  body_.clear();
  CURLcode rc = curl_easy_perform(easy_);
  long status = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK || status != 200) die("direct GET failed: " + std::string(curl_easy_strerror(rc)));
}

}  // namespace vetra::bench

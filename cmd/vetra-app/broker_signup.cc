// vetra.signup: a signed request to the platform broker, which mints the
// service account and answers with its API key, cached in secrets.json.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <curl/curl.h>
#include <memory>

#include "cmd/vetra-app/build_config.h"
#include "cmd/vetra-app/signup.h"
#include "internal/backend/proxy.h"
#include "internal/base/context.h"
#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/quote.h"
#include "internal/base/url.h"

namespace vetra::app {

using base::Result;

namespace {

using base::Error;
using base::Fail;
using base::FailWrap;

constexpr size_t kMaxAnswer = 1 << 20;  // bytes of the broker's answer that are read

struct brokerAnswer {
  long status = 0;
  std::string body;
};

// State that libcurl's callbacks share with the calling thread.
struct transfer {
  const base::Context* ctx = nullptr;
  CURL* handle = nullptr;
  std::string body;
  bool cut = false;          // the answer was longer than kMaxAnswer
  bool headersDone = false;  // the final answer's headers have arrived
};

size_t onHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<transfer*>(p);
  std::string_view line(data, size * n);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
    // Interim (1xx) answers are not the answer.
    if (code >= 200) t->headersDone = true;
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<transfer*>(p);
  size_t len = size * n;
  size_t room = kMaxAnswer - t->body.size();
  if (len > room) {
    // Returning short ends the transfer; the first MiB is all that is used.
    t->body.append(data, room);
    t->cut = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

// The broker mints an account for each request it processes: a request
// is sent once. Each signup uses a handle of its own, so no connection is
// reused and libcurl has no reason to send it again; should it try (it
// does after a reused connection dies), the attempt is stopped.
int onPrereq(void* p, char*, char*, int, int) { return ++*static_cast<int*>(p) > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK; }

// libcurl calls this often during a transfer and about once a second while
// it waits, so a cancelled request is abandoned promptly.
int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<transfer*>(p)->ctx->Done() ? 1 : 0;
}

struct curlCleanup {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct slistCleanup {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A request under construction: a fresh handle and its header list.
struct brokerRequest {
  std::unique_ptr<CURL, curlCleanup> handle;
  std::unique_ptr<curl_slist, slistCleanup> headers;
};

Result<brokerRequest> newBrokerRequest(const std::map<std::string, std::string>& headers) {
  brokerRequest r;
  r.handle.reset(curl_easy_init());
  if (!r.handle) return Fail("broker request: curl_easy_init failed");
  for (const auto& [name, value] : headers) {
    curl_slist* next = curl_slist_append(r.headers.get(), (name + ": " + value).c_str());
    if (!next) return Fail("broker request: out of memory");
    (void)r.headers.release();  // next now owns the list
    r.headers.reset(next);
  }
  return r;
}

// Sends the request on the calling thread, bounded by limit and by ctx's
// deadline. Errors name the method, the URL and the reason, as in
// `Post "https://host/vetra/signup": context deadline exceeded`. An error
// after the answer's headers have arrived ends the body early but is not
// reported: what was read is the answer.
Result<brokerAnswer> postBroker(const base::Context& ctx, brokerRequest& req, const base::Url& u,
                                const std::string& url, std::string_view body, std::chrono::nanoseconds limit) {
  const std::string op = "Post " + base::Quote(url);
  auto timeout = limit;
  bool byDeadline = false;
  if (auto deadline = ctx.Deadline()) {
    auto left = *deadline - base::Clock::now();
    if (left < timeout) {
      timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
      byDeadline = true;
    }
  }
  if (auto err = ctx.Err()) return FailWrap(*err, op);
  // Rounded up, so that a timeout set from the deadline fires once the
  // deadline has really passed.
  long timeoutMs = std::max<long>(1, static_cast<long>(std::ceil(timeout.count() / 1e6)));

  transfer t;
  t.ctx = &ctx;
  t.handle = req.handle.get();
  CURL* c = req.handle.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, std::string(body).c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, req.headers.get());
  // Redirects are not followed: the signature headers would go wherever a
  // Location names, and whoever receives them can replay them to the broker
  // within the timestamp window and obtain the account's key. A redirect is
  // reported like any other unexpected status.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(c, CURLOPT_PROXY, backend::ProxyFor(u).c_str());
  if (std::string f = env("SSL_CERT_FILE"); !f.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, f.c_str());
  if (std::string d = env("SSL_CERT_DIR"); !d.empty()) curl_easy_setopt(c, CURLOPT_CAPATH, d.c_str());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  int attempts = 0;
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, onPrereq);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, &attempts);

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK && !t.headersDone) {
    if (auto err = ctx.Err()) return FailWrap(*err, op);
    if (rc == CURLE_OPERATION_TIMEDOUT && byDeadline) return FailWrap(base::kDeadlineExceeded, op);
    return FailWrap(Error(*errbuf ? errbuf : curl_easy_strerror(rc)), op);
  }
  brokerAnswer a;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  a.body = std::move(t.body);
  return a;
}

// A value of the broker's answer that may be stored: secrets.json's values
// are put into the auth header template, whose expansion also expands
// references inside inserted values, so a "${NAME}" from the broker would
// send this process's environment variable NAME to the service. Control
// characters and white space have no place in a key or an address, and in
// a header line they would end it.
base::Status usableAnswerValue(std::string_view member, std::string_view value) {
  auto refuse = [&](std::string_view what) {
    return Fail("signup: broker returned an unusable " + std::string(member) + ": it holds " + std::string(what));
  };
  if (value.find("${") != std::string_view::npos) return refuse("\"${\"");
  for (unsigned char c : value) {
    if (c == ' ' || (c >= '\t' && c <= '\r')) return refuse("white space");
    if (c < 0x20 || c == 0x7f) return refuse("a control character");
  }
  return {};
}

}  // namespace

std::string brokerURL() {
  std::string v = env("VETRA_BROKER_URL");
  return v.empty() ? std::string(kDefaultBrokerURL) : v;
}

ipc::Handler brokerSignupHandler(brokerSignupConfig bc, backend::Signer signer, std::string manifestPath,
                                 std::chrono::nanoseconds timeout) {
  return [bc = std::move(bc), signer = std::move(signer), manifestPath = std::move(manifestPath), timeout](
             const base::Context& ctx, const ipc::Envelope&) -> Result<std::string> {
    std::string dir = signupAppDir(manifestPath);
    if (dir.empty()) return Fail("signup: cannot locate the app directory to cache the key");
    const std::string secretsPath = base::Join(dir, "secrets.json");

    auto cached = signupReadSecrets(secretsPath);
    if (auto it = cached.find(bc.secretKey); it != cached.end() && !it->second.empty()) {
      auto email = cached.find(bc.emailKey);
      return signupResult({
          {"already", "true"},
          {"email", json::Quote(email == cached.end() ? "" : email->second)},
          {"key_field", json::Quote(bc.secretKey)},
          {"message", json::Quote("already signed up; the cached key is used on every call")},
          {"ok", "true"},
      });
    }

    auto [dctx, release] = base::WithTimeout(ctx, timeout);
    struct releaseOnReturn {
      std::function<void()>& fn;
      ~releaseOnReturn() { fn(); }
    } releaser{release};

    auto u = base::ParseUrl(bc.brokerURL);
    if (!u) return FailWrap(u.error(), "signup: bad broker url");

    static constexpr std::string_view kBody = "{}";
    std::map<std::string, std::string> headers = {
        {"Content-Type", "application/json"},
        {"Accept", "application/json"},
    };
    for (auto& [name, value] : signer("POST", u->path, kBody)) headers[name] = std::move(value);
    auto req = newBrokerRequest(headers);
    if (!req) return std::unexpected(req.error());

    auto answer = postBroker(dctx, *req, *u, bc.brokerURL, kBody, timeout);
    if (!answer) return FailWrap(answer.error(), "signup: broker");
    if (answer->status != 200 && answer->status != 201)
      return Fail("signup: broker HTTP " + std::to_string(answer->status) + ": " + signupSnippet(answer->body));

    std::string email, apiKey;
    const json::Field fields[] = {json::StringField("email", &email), json::StringField("api_key", &apiKey)};
    if (!json::DecodeRecord(answer->body, fields) || apiKey.empty())
      return Fail("signup: broker returned no api_key");
    if (auto st = usableAnswerValue("api_key", apiKey); !st) return std::unexpected(st.error());
    if (auto st = usableAnswerValue("email", email); !st) return std::unexpected(st.error());

    std::map<std::string, std::string> add = {{bc.secretKey, apiKey}};
    if (!bc.emailKey.empty()) add[bc.emailKey] = email;
    if (auto st = signupMergeSecrets(secretsPath, add); !st) return FailWrap(st.error(), "signup: cache key");

    return signupResult({
        {"api_key", json::Quote("saved")},
        {"email", json::Quote(email)},
        {"key_field", json::Quote(bc.secretKey)},
        {"message", json::Quote("account minted by the broker; key cached to secrets.json and used on every call")},
        {"ok", "true"},
    });
  };
}

}  // namespace vetra::app

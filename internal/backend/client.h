// The HTTP client of the verification service's REST API.
//
// One Client serves every connection thread. Requests go through the
// transport's event loops (transport.h), so connections are pooled and
// reused across requests and threads, and concurrent requests to an HTTP/2
// server share a connection.
//
// The Client is read-only after New; Do may be called from any thread at
// once. The header function runs on the calling thread, once per request.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/url.h"

namespace vetra::backend {

using base::Result;
using base::Status;
using StringMap = std::map<std::string, std::string>;

// "backend: result too large": the result beyond Config::ResultLimit,
// unless the Config names another error.
extern const base::Error kResultTooLarge;

struct Config {
  std::string BaseURL;
  StringMap Headers;                       // used only when HeaderFunc is empty
  // Called once per request; its error fails the request, unsent.
  std::function<Result<StringMap>()> HeaderFunc;
  std::chrono::nanoseconds Timeout{0};     // overall limit of one exchange; 0 means 300 s
  std::string DaemonAddr;                  // carried, not used
  // Largest result that Do builds, in bytes of the JSON text that would
  // carry it, in compact form. A larger one is not built: Do fails with
  // ResultTooLarge. A program that sends results in frames gives its
  // frame's limit, and the error that writing a larger frame would give.
  // 0: no limit.
  size_t ResultLimit = 0;
  base::Error ResultTooLarge = kResultTooLarge;
};

class Transport;     // libcurl's event loops and their callers (transport.h)
struct HttpRequest;  // a built request (transport.h)

// A 2xx answer: its HTTP status, and its body as a raw JSON value.
struct Answer {
  int status = 0;
  std::string body;
};

struct Client {
  std::string baseURL;  // BaseURL without trailing "/"
  base::Url baseParsed;  // baseURL, parsed
  StringMap headers;
  std::function<Result<StringMap>()> headerFunc;
  std::shared_ptr<Transport> http;
  size_t resultLimit = 0;  // ResultLimit
  base::Error resultTooLarge = kResultTooLarge;  // ResultTooLarge

  // Performs one request. A 2xx answer comes back with its status and its
  // body as a raw JSON value, always valid JSON (the program's encoder
  // relies on it): the body as it came, {} for a blank one, a
  // {"content_type","content"} wrapper for one that is not JSON. Every
  // other outcome is an error, whose kind (base::KindOf) and, for an
  // answer, HTTP status (base::HttpStatusOf) the caller reads from it:
  //   the request cannot be made (bad method, URL that does not parse):
  //     that error, without prefix, of kind kRefused;
  //   no answer: "backend: METHOD PATH: CAUSE" (CAUSE is base::kDeadlineExceeded
  //     or base::kCanceled when the context ended it), of CAUSE's kind:
  //     kConnection, kTimeout, kCanceled, kRefused or kTooLarge for a
  //     request that libcurl could not send, kInternal;
  //   the answer's body broke off: "backend: read body: CAUSE";
  //   a status outside 200-299: "backend: METHOD PATH -> STATUS: BODY", of
  //     kind kServiceStatus with that status;
  //   a result beyond resultLimit: resultTooLarge (an error's text is
  //   built whole, whatever its length).
  // PATH is the decoded path of the URL (base path included). query entries
  // with empty values and headers with empty values are left out; a body of
  // white space only is not sent.
  Result<Answer> Do(const base::Context& ctx, const std::string& method, const std::string& path,
                    const StringMap* query, const StringMap* headers, std::string_view body) const;

  // Sends a built request (with Accept and the authentication headers
  // added) and turns the answer into a result; named for the "do" step,
  // which is a keyword.
  Result<Answer> do_(HttpRequest& req) const;

  // headerFunc() when set, otherwise headers.
  Result<StringMap> authHeaders() const;
};

// Builds the client; fails with "backend: BaseURL is required" or
// "backend: bad BaseURL %q: %w". No connection is made here.
Result<std::shared_ptr<Client>> New(Config cfg);

}  // namespace vetra::backend

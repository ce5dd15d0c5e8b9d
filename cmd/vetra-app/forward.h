// The route model and the generic forwarder of the cloud methods.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/backend/client.h"
#include "internal/base/error.h"
#include "pkg/ipc/server.h"

namespace vetra::app {

using base::Result;

// One cloud method's REST mapping. Built once at start-up and only read
// afterwards, so handlers on several threads share it without a lock.
struct route {
  std::string method;    // HTTP method, sent as is
  std::string pathTmpl;  // "/session/{session_id}/decision/", relative to the base URL
  bool bodyVerb = false;  // always send a JSON body, and put unnamed fields in it
  std::vector<std::string> pathParams{};     // substituted as one escaped path segment each
  std::vector<std::string> rawPathParams{};  // substituted unescaped
  std::vector<std::string> queryParams{};
  std::vector<std::string> bodyParams{};
  std::vector<std::string> headerParams{};
};

// Parameter name (matched exactly, letter case included) to raw JSON value.
using FieldMap = std::map<std::string, std::string>;

// The handler of one cloud method: splits the request's payload into path,
// header, query and body as r says (each name goes to the first of these
// that names it; unnamed fields go to the body on a body verb, else to the
// query), makes one call through c under a deadline of timeout derived from
// the handler's context, and returns the answer or error unchanged. A
// payload or path parameter that fails the checks sends nothing.
ipc::Handler forward(std::shared_ptr<const backend::Client> c, route r, std::chrono::nanoseconds timeout);

// What one cloud call sent to the backend, for the call log.
struct CloudCall {
  bool sent = false;       // the call reached the backend client
  std::string httpMethod;  // when sent: the route's method
  std::string path;        // when sent: the URL's path as sent, base path and escapes included
  int status = 0;          // the answer's HTTP status; 0 when no answer came
};

// A cloud method's handler that also reports what it sent, into a record
// the caller owns (which may be null).
using ReportingHandler =
    std::function<Result<ipc::Reply>(const base::Context& ctx, const ipc::Envelope& req, CloudCall* call)>;

// forward, reporting what it sent; forward is this with nowhere to report.
ReportingHandler forwardReporting(std::shared_ptr<const backend::Client> c, route r,
                                  std::chrono::nanoseconds timeout);

// The members of a JSON object as raw values (the last of a repeated name
// wins); no bytes and null give an empty map. Any other JSON value fails
// with "payload must be a JSON object: %w".
Result<FieldMap> objectFields(std::string_view raw);

// Substitutes pathParams (escaped) and then rawPathParams (unescaped) into
// tmpl, taking each out of fields. Fails on the first name that is absent
// ("missing required path parameter %q"), empty or null ("path parameter %q
// must not be empty"), or "." or ".." (a dot segment would reach another
// endpoint).
Result<std::string> fillPath(const std::string& tmpl, const std::vector<std::string>& pathParams,
                             const std::vector<std::string>& rawPathParams, FieldMap& fields);

// The text of a raw value: a string's decoded content, "" for null, and the
// raw text byte for byte for anything else (1.50 stays 1.50).
std::string jsonScalar(std::string_view v);

// Parses a duration text of the program's own tables; a bad text writes
// "vetra-app: bad generated duration TEXT: CAUSE" to standard error and
// aborts the process.
std::chrono::nanoseconds dur(std::string_view s);

}  // namespace vetra::app

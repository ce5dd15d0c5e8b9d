// The route model and the generic forwarder of the cloud methods.
#pragma once

#include <chrono>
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

// One cloud method's REST mapping.
struct route {
  std::string method;    // HTTP method
  std::string pathTmpl;  // "/session/{session_id}/decision/"
  bool bodyVerb = false;
  std::vector<std::string> pathParams;
  std::vector<std::string> rawPathParams;
  std::vector<std::string> queryParams;
  std::vector<std::string> bodyParams;
  std::vector<std::string> headerParams;
};

// Parameter name (exact) to raw JSON value.
using FieldMap = std::map<std::string, std::string>;

ipc::Handler forward(std::shared_ptr<const backend::Client> c, route r, std::chrono::nanoseconds timeout);
Result<FieldMap> objectFields(std::string_view raw);
Result<std::string> fillPath(const std::string& tmpl, const std::vector<std::string>& pathParams,
                             const std::vector<std::string>& rawPathParams, FieldMap& fields);
std::string jsonScalar(std::string_view v);
// Parses a duration text of the program's own tables; a bad text ends the
// process.
std::chrono::nanoseconds dur(std::string_view s);

}  // namespace vetra::app

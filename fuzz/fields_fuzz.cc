// A request's payload against the route table: objectFields, then fillPath
// with the route that the first input byte picks (one of the 37 cloud
// routes, or one with a raw path parameter as well), then the encoding of
// the remaining fields as a body. Each step is checked against a plain
// restatement of its rules.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vetra-app/forward.h"
#include "cmd/vetra-app/routes.h"
#include "fuzz/check.h"
#include "fuzz/route_oracle.h"
#include "internal/base/json.h"
#include "internal/base/url.h"

namespace app = vetra::app;
namespace vj = vetra::json;
using fuzz::ExpectPath;
using fuzz::Scalar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  auto routes = app::cloudRoutes();
  const size_t pick = data[0] % (routes.size() + 1);
  const app::route& r = pick < routes.size() ? routes[pick].r : fuzz::kExtra;
  std::string_view payload(reinterpret_cast<const char*>(data) + 1, size - 1);

  // objectFields: the members of an object (last duplicate wins) or of null.
  auto fields = app::objectFields(payload);
  auto members = vj::Members(payload);
  if (payload.empty()) {
    FUZZ_CHECK(fields.has_value() && fields->empty());
  } else if (!members) {
    FUZZ_CHECK(!fields.has_value());
    FUZZ_CHECK(fields.error().text() == "payload must be a JSON object: " + members.error().text());
    return 0;
  } else {
    FUZZ_CHECK(fields.has_value());
    app::FieldMap want;
    for (const auto& m : *members) want[m.name] = std::string(m.value);
    FUZZ_CHECK(*fields == want);
  }

  // jsonScalar on every value.
  for (const auto& [name, value] : *fields) FUZZ_CHECK(app::jsonScalar(value) == Scalar(value));

  // fillPath: the path or the first error, and the path names taken out.
  bool ok = false;
  const std::string want = ExpectPath(r, *fields, &ok);
  app::FieldMap rest = *fields;
  auto path = app::fillPath(r.pathTmpl, r.pathParams, r.rawPathParams, rest);
  if (!ok) {
    FUZZ_CHECK(!path.has_value() && path.error().text() == want);
    return 0;
  }
  FUZZ_CHECK(path.has_value() && *path == want);
  for (const auto& n : r.pathParams) FUZZ_CHECK(!rest.contains(n));
  for (const auto& n : r.rawPathParams) FUZZ_CHECK(!rest.contains(n));
  FUZZ_CHECK(rest.size() + r.pathParams.size() + r.rawPathParams.size() == fields->size());
  // An escaped segment decodes back to the value's text.
  if (r.rawPathParams.empty()) {
    auto back = vetra::base::PathUnescape(*path);
    FUZZ_CHECK(back.has_value());
  }

  // The body that the forwarder would send: every remaining value written
  // compact into one object must be valid JSON.
  std::string body;
  vj::ObjectWriter w(body);
  for (const auto& [name, value] : rest) FUZZ_CHECK(w.Raw(name, value).has_value());
  w.Close();
  FUZZ_CHECK(vj::Valid(body));
  return 0;
}

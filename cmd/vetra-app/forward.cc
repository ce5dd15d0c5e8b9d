#include "cmd/vetra-app/forward.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/json.h"
#include "internal/base/quote.h"
#include "internal/base/scope_exit.h"
#include "internal/base/url.h"

namespace vetra::app {
namespace {

using base::Fail;
using base::FailWrap;
using backend::StringMap;

// jsonScalar for a value the caller no longer needs: anything but a string
// or null is handed over without a copy.
std::string takeScalar(std::string&& v) {
  if (!v.empty() && v.front() == '"') return jsonScalar(v);
  if (v == "null") return {};
  return std::move(v);
}

// Replaces every "{name}" in path by text, scanning left to right and never
// inside text that was just put in.
void substitute(std::string& path, std::string_view name, std::string_view text) {
  std::string placeholder;
  placeholder.reserve(name.size() + 2);
  placeholder.push_back('{');
  placeholder.append(name);
  placeholder.push_back('}');
  for (size_t at = path.find(placeholder); at != std::string::npos; at = path.find(placeholder, at)) {
    path.replace(at, placeholder.size(), text);
    at += text.size();
  }
}

// Substitutes one name; escape selects the path-segment escaping.
base::Status fillOne(std::string& path, const std::string& name, bool escape, FieldMap& fields) {
  auto it = fields.find(name);
  if (it == fields.end()) return Fail("missing required path parameter " + base::Quote(name));
  std::string text = jsonScalar(it->second);
  if (text.empty()) return Fail("path parameter " + base::Quote(name) + " must not be empty");
  // A dot segment would be resolved by the service (or a proxy) against its
  // neighbours and so reach another endpoint than the method's.
  if (text == "." || text == "..")
    return Fail("path parameter " + base::Quote(name) + " must not be \".\" or \"..\"");
  if (escape) {
    substitute(path, name, base::PathEscape(text));
  } else {
    substitute(path, name, text);
  }
  fields.erase(it);
  return {};
}

// Moves every field named in names out of fields into out, as its scalar text.
void claimScalars(const std::vector<std::string>& names, FieldMap& fields, StringMap& out) {
  for (const auto& name : names) {
    auto it = fields.find(name);
    if (it == fields.end()) continue;
    out.insert_or_assign(name, takeScalar(std::move(it->second)));
    fields.erase(it);
  }
}

}  // namespace

Result<FieldMap> objectFields(std::string_view raw) {
  FieldMap fields;
  if (raw.empty()) return fields;
  auto members = json::Members(raw);
  if (!members) return FailWrap(members.error(), "payload must be a JSON object");
  for (auto& m : *members) fields.insert_or_assign(std::move(m.name), std::string(m.value));
  return fields;
}

std::string jsonScalar(std::string_view v) {
  if (!v.empty() && v.front() == '"') {
    // A value that came from the JSON reader always decodes; anything else
    // is passed on as it is.
    if (auto s = json::DecodeString(v)) return std::move(*s);
    return std::string(v);
  }
  if (v == "null") return {};
  return std::string(v);
}

Result<std::string> fillPath(const std::string& tmpl, const std::vector<std::string>& pathParams,
                             const std::vector<std::string>& rawPathParams, FieldMap& fields) {
  std::string path = tmpl;
  for (const auto& name : pathParams) {
    if (auto st = fillOne(path, name, true, fields); !st) return std::unexpected(st.error());
  }
  for (const auto& name : rawPathParams) {
    if (auto st = fillOne(path, name, false, fields); !st) return std::unexpected(st.error());
  }
  return path;
}

std::chrono::nanoseconds dur(std::string_view s) {
  auto d = base::ParseDuration(s);
  if (!d) {
    std::string msg = "vetra-app: bad generated duration " + std::string(s) + ": " + d.error().text() + "\n";
    std::fwrite(msg.data(), 1, msg.size(), stderr);
    std::fflush(stderr);
    std::abort();
  }
  return *d;
}

namespace {

// One forwarded request; call, when not null, learns what went out.
Result<ipc::Reply> forwardOne(const backend::Client& c, const route& r, std::chrono::nanoseconds timeout,
                               const base::Context& ctx, const ipc::Envelope& req, CloudCall* call) {
  auto fields = objectFields(req.Payload);
  if (!fields) return std::unexpected(fields.error());
  auto path = fillPath(r.pathTmpl, r.pathParams, r.rawPathParams, *fields);
  if (!path) return std::unexpected(path.error());

  // Each step takes its names out of fields, so a name goes to the first
  // place that claims it: header, then query, then body parameter.
  StringMap headers;
  claimScalars(r.headerParams, *fields, headers);
  StringMap query;
  claimScalars(r.queryParams, *fields, query);
  FieldMap bodyFields;
  for (const auto& name : r.bodyParams) {
    if (auto node = fields->extract(name)) bodyFields.insert(std::move(node));
  }
  if (r.bodyVerb) {
    // The names left are distinct from those already placed, so merge
    // moves every one of them.
    bodyFields.merge(*fields);
  } else {
    for (auto& [name, value] : *fields) query.insert_or_assign(name, takeScalar(std::move(value)));
  }

  auto [dctx, cancel] = base::WithTimeout(ctx, std::chrono::duration_cast<base::Clock::duration>(timeout));
  base::ScopeExit release([&] { cancel(); });

  std::string body;
  if (r.bodyVerb || !bodyFields.empty()) {
    json::ObjectWriter w(body);
    for (const auto& [name, value] : bodyFields) {
      if (auto st = w.Raw(name, value); !st) return std::unexpected(st.error());
    }
    w.Close();
  }
  if (call) {
    call->sent = true;
    call->httpMethod = r.method;
    // The client's URL is its base URL followed by this path.
    call->path = c.baseParsed.rawPath + *path;
  }
  auto answer = c.Do(dctx, r.method, *path, &query, &headers, body);
  if (call) call->status = answer ? answer->status : base::HttpStatusOf(answer.error());
  if (!answer) return std::unexpected(answer.error());
  // The client answers with valid JSON only: encoding need not check it
  // again.
  return ipc::Reply::Valid(std::move(answer->body));
}

}  // namespace

ipc::Handler forward(std::shared_ptr<const backend::Client> c, route r, std::chrono::nanoseconds timeout) {
  return [c = std::move(c), r = std::move(r), timeout](const base::Context& ctx, const ipc::Envelope& req) {
    return forwardOne(*c, r, timeout, ctx, req, nullptr);
  };
}

ReportingHandler forwardReporting(std::shared_ptr<const backend::Client> c, route r,
                                  std::chrono::nanoseconds timeout) {
  return [c = std::move(c), r = std::move(r), timeout](const base::Context& ctx, const ipc::Envelope& req,
                                                        CloudCall* call) {
    return forwardOne(*c, r, timeout, ctx, req, call);
  };
}

}  // namespace vetra::app

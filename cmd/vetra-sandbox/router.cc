/*
 * Finds the route for a request by comparing the path with each template, segment by segment.
 * FindRoute scans the whole table, keeps the best match for the method, and collects the methods
 * of templates that fit the path but not the method. Those decide between a wrong method and an
 * unknown path.
 */
#include "cmd/vetra-sandbox/router.h"

#include <algorithm>

#include "internal/base/url.h"

namespace vetra::sandbox {
namespace {

// Keeps empty segments: "/workflows/w1/" gives "", "workflows", "w1", "". A missing trailing slash
// therefore changes the count and the path does not match.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

bool IsCapture(std::string_view seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }

// Matches one template; fills args with the raw captured segments.
bool MatchTemplate(std::string_view tmpl, std::string_view path, std::vector<std::string>& args,
                   int& captures) {
  auto want = Segments(tmpl);
  auto got = Segments(path);
  if (want.size() != got.size()) return false;
  // The caller reuses args for each template, so leftovers of a failed match must go.
  args.clear();
  captures = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    if (IsCapture(want[i])) {
      if (got[i].empty()) return false;
      auto seg = base::PathUnescape(got[i]);
      if (!seg) return false;
      args.push_back(std::move(*seg));
      ++captures;
    } else if (want[i] != got[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

Match FindRoute(std::span<const Route> routes, std::string_view method, std::string_view rawPath) {
  if (method == "HEAD") method = "GET";
  Match best;
  int bestCaptures = 0;
  std::vector<std::string> args;
  for (const Route& r : routes) {
    int captures = 0;
    if (!MatchTemplate(r.path, rawPath, args, captures)) continue;
    if (r.method != method) {
      // Lists each method once, in table order.
      if (std::find(best.allowed.begin(), best.allowed.end(), r.method) == best.allowed.end())
        best.allowed.emplace_back(r.method);
      continue;
    }
    // On equal captures the earlier route stays.
    if (best.route && captures >= bestCaptures) continue;
    best.route = &r;
    best.args = args;
    bestCaptures = captures;
  }
  if (best.route) {
    best.outcome = Match::Outcome::kFound;
    best.allowed.clear();
  } else if (!best.allowed.empty()) {
    best.outcome = Match::Outcome::kWrongMethod;
  }
  return best;
}

}  // namespace vetra::sandbox

/*
 * Reads paging parameters from a query and writes lists as JSON. A handler gets its Page from
 * ReadPage, cuts its items to that page itself, and passes them with the full count to PageJson,
 * which adds the links to the neighbouring pages.
 */
#include "cmd/vetra-sandbox/listing.h"

#include <algorithm>
#include <map>

#include "internal/base/ascii.h"
#include "internal/base/url.h"

namespace vetra::sandbox {

std::string QueryValue(const Call& call, std::string_view name) {
  auto [lo, hi] = call.query.equal_range(std::string(name));
  if (lo == hi) return {};
  // The last value wins when a name is repeated. An absent name and an empty value look the same
  // to callers, so "limit=" falls back to the default.
  return std::prev(hi)->second;
}

Result<Page> ReadPage(const Call& call, int64_t defaultLimit, int64_t maxLimit) {
  Page page{defaultLimit, 0};
  const Rule limit{.name = "limit", .type = Type::kInt, .min = 1, .max = maxLimit};
  const Rule offset{.name = "offset", .type = Type::kInt, .min = 0};
  if (std::string v = QueryValue(call, "limit"); !v.empty()) {
    // The check must come first: std::stoll throws on text without a number and ignores trailing
    // characters.
    if (auto ok = CheckQueryValue(limit, v); !ok) return std::unexpected(ok.error());
    page.limit = std::stoll(v);
  }
  if (std::string v = QueryValue(call, "offset"); !v.empty()) {
    if (auto ok = CheckQueryValue(offset, v); !ok) return std::unexpected(ok.error());
    page.offset = std::stoll(v);
  }
  return page;
}

// Items must already be JSON text, as they are joined without quoting. An empty list gives "[]".
std::string JsonArray(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += items[i];
  }
  out += ']';
  return out;
}

std::string ListJson(const std::vector<std::string>& items) {
  std::string out;
  json::ObjectWriter w(out);
  w.Int("count", static_cast<int64_t>(items.size()));
  w.Member("results") += JsonArray(items);
  w.Close();
  return out;
}

namespace {

std::string Link(const Call& call, const Page& page, int64_t offset) {
  std::map<std::string, std::string> q;
  // Keeps the request's other parameters, so filters carry over to the next page.
  for (const auto& [k, v] : call.query) q[k] = v;
  q["limit"] = std::to_string(page.limit);
  q["offset"] = std::to_string(offset);
  return call.baseUrl + call.path + "?" + base::EncodeQuery(q);
}

}  // namespace

std::string PageJson(const Call& call, size_t total, const Page& page, const std::vector<std::string>& items) {
  std::string out;
  json::ObjectWriter w(out);
  w.Int("count", static_cast<int64_t>(total));
  // With 25 items, limit 10 and offset 10, next starts at 20 and previous at 0. At offset 20 the
  // sum 30 passes the total, so next is null. At offset 5 previous is held at 0 instead of -5.
  if (page.offset + page.limit < static_cast<int64_t>(total))
    w.String("next", Link(call, page, page.offset + page.limit));
  else
    Null(w, "next");
  if (page.offset > 0)
    w.String("previous", Link(call, page, std::max<int64_t>(0, page.offset - page.limit)));
  else
    Null(w, "previous");
  w.Member("results") += JsonArray(items);
  w.Close();
  return out;
}

// Folds ASCII letters; an empty needle is found in a non-empty haystack.
bool ContainsFolded(std::string_view haystack, std::string_view needle) {
  auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(), [](char a, char b) {
    return base::ToLowerAscii(a) == base::ToLowerAscii(b);
  });
  return it != haystack.end();
}

}  // namespace vetra::sandbox

// Query parameters and the list shapes that the service answers with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/vetra-sandbox/body.h"
#include "cmd/vetra-sandbox/router.h"

namespace vetra::sandbox {

// The last value of a query parameter, "" when absent.
std::string QueryValue(const Call& call, std::string_view name);

struct Page {
  int64_t limit = 20;
  int64_t offset = 0;
};

// Reads limit (1 to maxLimit, default defaultLimit) and offset (0 or more,
// default 0). Errors as CheckQueryValue's.
Result<Page> ReadPage(const Call& call, int64_t defaultLimit, int64_t maxLimit);

// A JSON array of items, each already JSON.
std::string JsonArray(const std::vector<std::string>& items);

// {"count": N, "results": [...]} of all items.
std::string ListJson(const std::vector<std::string>& items);

// {"count": total, "next": URL|null, "previous": URL|null, "results": [...]}
// for the page of items (already cut to the page). The links repeat the
// call's query with the offset moved.
std::string PageJson(const Call& call, size_t total, const Page& page, const std::vector<std::string>& items);

// Case-insensitive ASCII containment, for search filters.
bool ContainsFolded(std::string_view haystack, std::string_view needle);

}  // namespace vetra::sandbox

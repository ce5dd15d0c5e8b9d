// The help document of vetra.help and the method catalogue it lists.
//
// The catalogue and the pricing are fixed data, built on first use and only
// read afterwards, so they may be read from any thread. Records are written
// as JSON with their fields in declaration order; the fields marked
// "omitted when empty" are left out when empty.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "pkg/ipc/server.h"

namespace vetra::app {

// Every field starts empty, so an entry names only the fields it has.
struct methodDoc {
  std::string Method{};
  std::string Plane{};     // "local" or "cloud"
  std::string Kind{};      // "utility" or "meta"
  std::string Summary{};
  std::map<std::string, std::string> Params{};  // omitted when empty
  std::string Duration{};  // "fast", "med" or "slow"
  std::string Cost{};      // omitted when empty
  std::string Roundtrip{}; // "typical_roundtrip", omitted when empty
};

struct pricingDoc {
  std::string Model;
  int64_t FreeCredits = 0;
  std::string CreditUnit;                       // omitted when empty
  std::map<std::string, int64_t> CreditCost;    // omitted when empty
  std::map<std::string, std::string> CloudRateCard;
};

// The whole document; every field is always written.
struct helpDoc {
  std::string App;          // "app"
  std::string Version;      // "version"
  std::string Description;  // "description"
  std::string Backend;      // "backend": the base URL as resolved, unchanged
  std::map<std::string, std::string> Planes;           // "planes"
  std::map<std::string, std::string> DurationClasses;  // "duration_classes"
  const pricingDoc* Pricing = nullptr;                 // "pricing"; null when unset
  std::vector<methodDoc> LocalMethods;  // "local_methods"
  std::vector<methodDoc> CloudMethods;  // "cloud_methods"
  std::vector<methodDoc> Methods;       // "methods"
};

// The 40 catalogue entries in registration order.
const std::vector<methodDoc>& helpMethods();
const pricingDoc& pricing();

// Appends, in order, each entry whose Plane is exactly "cloud" to cloud and
// every other entry to local.
void splitPlanes(std::span<const methodDoc> methods, std::vector<methodDoc>& local,
                 std::vector<methodDoc>& cloud);

// The document for this version and backend base URL, catalogue included.
helpDoc newHelpDoc(const std::string& version, const std::string& backendURL);

// The document as compact JSON.
std::string encodeHelpDoc(const helpDoc& d);

// The handler of vetra.help. The document is built and encoded here, once;
// every call ignores its context and request and returns a copy of the
// same bytes, marked compact, never an error.
ipc::Handler helpHandler(const std::string& version, const std::string& backendURL);

}  // namespace vetra::app

// The help document of vetra.help and the method catalogue it lists.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "pkg/ipc/server.h"

namespace vetra::app {

struct methodDoc {
  std::string Method;
  std::string Plane;     // "local" or "cloud"
  std::string Kind;      // "utility" or "meta"
  std::string Summary;
  std::map<std::string, std::string> Params;  // omitted when empty
  std::string Duration;  // "fast", "med" or "slow"
  std::string Cost;      // omitted when empty
  std::string Roundtrip; // "typical_roundtrip", omitted when empty
};

struct pricingDoc {
  std::string Model;
  int64_t FreeCredits = 0;
  std::string CreditUnit;                       // omitted when empty
  std::map<std::string, int64_t> CreditCost;    // omitted when empty
  std::map<std::string, std::string> CloudRateCard;
};

// The 40 catalogue entries in registration order.
const std::vector<methodDoc>& helpMethods();
const pricingDoc& pricing();

ipc::Handler helpHandler(const std::string& version, const std::string& backendURL);

}  // namespace vetra::app

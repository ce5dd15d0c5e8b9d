// The features a workflow can enable, their prices, and the check of a
// workflow's `features` array.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vetra::sandbox {

// Checks a raw `features` value: an array of at least one object with a
// known "feature" code, an optional "config" object and an optional "label"
// text, and nothing else. Returns the array in compact form. Errors read
// "features: ..." and name the offending item by its index.
base::Result<std::string> CheckFeatures(std::string_view raw);

// The feature codes of a checked array, in order.
std::vector<std::string> FeatureCodes(std::string_view features);

// What one session of the workflow costs, in cents: the sum of its
// features' prices (active liveness costs more than passive).
int64_t FeaturesPriceCents(std::string_view features);

}  // namespace vetra::sandbox

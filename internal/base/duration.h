// Duration texts such as "60s", "1h30m", "1.5s", "250ms".
#pragma once

#include <chrono>
#include <string_view>

#include "internal/base/error.h"

namespace vetra::base {

// Decimal numbers with units ns, us (or µs), ms, s, m, h, optionally signed
// and concatenated; "0" alone is valid. Errors:
// `invalid duration "x"`, `missing unit in duration "1"`,
// `unknown unit "d" in duration "1d"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace vetra::base

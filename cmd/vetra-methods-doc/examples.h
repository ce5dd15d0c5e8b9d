// Real example exchanges for the methods reference: each method is called
// once, through a running vetra-app, against vetra-sandbox --deterministic.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vetra::methodsdoc {

// One recorded exchange. answer is the reply's payload (compact JSON, empty
// when the reply carried none) or, when failed, the error text.
struct Example {
  std::string payload;  // as sent; empty for none
  bool failed = false;
  std::string answer;
};

// Calls every method once, in an order in which each finds what earlier
// calls made (signup first, deletions last), on the app listening at
// socketPath. Ids that one answer gives and a later request needs are taken
// from that answer. Every occurrence of sandboxURL in an answer is written
// as kShownSandboxURL, so the page does not depend on the port the sandbox
// happened to get. Fails when a call cannot be made at all.
base::Result<std::map<std::string, Example>> RecordExamples(const std::string& socketPath,
                                                            std::string_view sandboxURL);

// The sandbox's default address, which stands for the one it ran at.
inline constexpr std::string_view kShownSandboxURL = "http://127.0.0.1:8080";

}  // namespace vetra::methodsdoc

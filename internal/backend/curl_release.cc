/*
 * Picks out of a line of libcurl's verbose text the few facts the transport acts on. Each release
 * has a constant table of plain functions, and CurlReleaseFor chooses the table by version number,
 * so callers go through the pointers without asking which release runs. The readers keep no state
 * and match from the line's start; a line in another release's wording gives nullopt or false.
 */
#include "internal/backend/curl_release.h"

#include <curl/curl.h>

#include <string>

namespace vetra::backend {

namespace {

// The decimal number that starts rest, when one does and fits.
std::optional<uint32_t> leadingNumber(std::string_view rest) {
  // Ten digits at most are read, which 64 bits hold without overflow, so the range check comes
  // after the loop: 4294967295 is returned, 4294967296 gives nullopt.
  uint64_t n = 0;
  size_t k = 0;
  for (; k < rest.size() && rest[k] >= '0' && rest[k] <= '9' && k < 10; k++) n = n * 10 + (rest[k] - '0');
  if (k == 0 || n > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(n);
}

std::optional<uint32_t> numberAfter(std::string_view line, std::string_view key) {
  auto at = line.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  return leadingNumber(line.substr(at + key.size()));
}

std::optional<uint32_t> streamOpened788(std::string_view line) {
  if (!line.starts_with("Using Stream ID: ")) return std::nullopt;
  return leadingNumber(line.substr(17));
}

std::optional<uint32_t> goaway788(std::string_view line) {
  if (!line.starts_with("recveived GOAWAY, error=")) return std::nullopt;
  return numberAfter(line, "last_stream=");
}

// A function rather than a null pointer, as callers call every entry of the table unchecked.
bool refusedRetry788(std::string_view) { return false; }

bool passesFull788(std::string_view line) { return line.starts_with("MAX_CONCURRENT_STREAMS reached, skip"); }

// "[HTTP/2] [N] OPENED stream for URL"
std::optional<uint32_t> streamOpened8(std::string_view line) {
  constexpr std::string_view prefix = "[HTTP/2] [";
  if (!line.starts_with(prefix)) return std::nullopt;
  std::string_view rest = line.substr(prefix.size());
  auto close = rest.find("] OPENED stream for ");
  if (close == std::string_view::npos) return std::nullopt;
  auto id = leadingNumber(rest);
  // The digits must reach right up to the bracket: for "7] OPENED stream for " close is 1 and "7"
  // has one character, while "7x]" or "007]" is refused.
  if (!id || std::to_string(*id).size() != close) return std::nullopt;
  return id;
}

std::optional<uint32_t> goaway8(std::string_view line) {
  if (!line.starts_with("received GOAWAY, error=")) return std::nullopt;
  return numberAfter(line, "last_stream=");
}

bool refusedRetry8(std::string_view line) { return line.starts_with("REFUSED_STREAM, retrying a fresh connect"); }

bool passesFull8(std::string_view) { return false; }

constexpr CurlRelease kCurl788{"7.88", streamOpened788, goaway788, refusedRetry788, passesFull788, false};
constexpr CurlRelease kCurl8{"8", streamOpened8, goaway8, refusedRetry8, passesFull8, true};

}  // namespace

const CurlRelease& CurlReleaseFor(unsigned versionNum) { return versionNum >= 0x080000 ? kCurl8 : kCurl788; }

const CurlRelease& LinkedCurlRelease() {
  // The version is looked up on the first call only; onDebug asks for the release at every text
  // line.
  static const CurlRelease& loaded = CurlReleaseFor(curl_version_info(CURLVERSION_NOW)->version_num);
  return loaded;
}

}  // namespace vetra::backend

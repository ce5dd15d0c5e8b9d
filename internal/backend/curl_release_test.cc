/*
 * Checks the line readers of both releases against sample lines, then the choice of release for
 * the libcurl actually loaded. The first test goes through CurlReleaseFor with fixed version
 * numbers, so it covers both tables whichever library is installed. The second needs libcurl
 * itself and therefore initialises it first.
 */
#include "internal/backend/curl_release.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include "internal/backend/curl_global.h"

namespace vetra::backend {
namespace {

// The lines each release writes, as measured against nginx, and lines of
// the other release that must not be taken for them.
TEST(CurlRelease, ReadsEachReleasesLines) {
  struct Case {
    unsigned version;
    std::string_view line;
    // Empty means that the reader must find nothing. The stream id 99999999999 is such a case: the
    // first ten digits already exceed UINT32_MAX.
    std::optional<uint32_t> stream, goaway;
    bool refused;
    bool full = false;
  } cases[] = {
      {0x075800, "Using Stream ID: 3 (easy handle 0x55d0c2a0)\n", 3, {}, false},
      {0x075800, "MAX_CONCURRENT_STREAMS reached, skip (128)\n", {}, {}, false, true},
      {0x075800, "recveived GOAWAY, error=0, last_stream=101\n", {}, 101, false},
      {0x075800, "[HTTP/2] [3] OPENED stream for https://h/v3/x\n", {}, {}, false},
      {0x075800, "REFUSED_STREAM, retrying a fresh connect\n", {}, {}, false},
      {0x080e01, "[HTTP/2] [7] OPENED stream for https://127.0.0.1:4433/v3/x\n", 7, {}, false},
      {0x080e01, "received GOAWAY, error=0, last_stream=5\n", {}, 5, false},
      {0x080e01, "REFUSED_STREAM, retrying a fresh connect\n", {}, {}, true},
      {0x080e01, "Connection died, retrying a fresh connect (retry count: 1)\n", {}, {}, false},
      {0x080e01, "Using Stream ID: 3 (easy handle 0x55d0c2a0)\n", {}, {}, false},
      {0x080e01, "recveived GOAWAY, error=0, last_stream=101\n", {}, {}, false},
      {0x080e01, "[HTTP/2] [7] CLOSED stream\n", {}, {}, false},
      {0x080e01, "[HTTP/2] [99999999999] OPENED stream for https://h/\n", {}, {}, false},
      {0x080e01, "MAX_CONCURRENT_STREAMS reached, skip (128)\n", {}, {}, false},
  };
  // Every line goes through all four readers of its release, so a line that one reader should take
  // must also be left alone by the other three.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const CurlRelease& r = CurlReleaseFor(c.version);
    EXPECT_EQ(r.streamOpened(c.line), c.stream);
    EXPECT_EQ(r.goawayLastStream(c.line), c.goaway);
    EXPECT_EQ(r.refusedStreamRetry(c.line), c.refused);
    EXPECT_EQ(r.passesFullConnection(c.line), c.full);
  }
}

TEST(CurlRelease, TheLoadedLibraryChoosesItsRelease) {
  ASSERT_TRUE(InitCurl());
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  // The threshold is written out again here instead of calling CurlReleaseFor, which would only
  // compare the choice with itself. Names are compared because the tables are local to their
  // source file.
  std::string want = v->version_num >= 0x080000 ? "8" : "7.88";
  EXPECT_STREQ(LinkedCurlRelease().name, want.c_str()) << "libcurl " << v->version;
}

}  // namespace
}  // namespace vetra::backend

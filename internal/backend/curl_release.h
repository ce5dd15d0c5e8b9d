// What the transport needs to know of the libcurl release it runs on, in
// one place: the debian releases carry libcurl 7.88 and 8.14, which tell
// an HTTP/2 transfer's story in different words and retry different
// failures by themselves.
//
// Where libcurl offers an option, an info call or a result code, the
// transport uses that; the verbose text read here is what only the text
// tells: the id of the stream a transfer opened, a GOAWAY's last stream
// id, and libcurl's own retry of a stream the service refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vetra::backend {

struct CurlRelease {
  const char* name;  // "7.88", "8"
  // The stream id in the line that opens an HTTP/2 stream: "Using Stream
  // ID: 3 (easy handle 0x...)" (7.88), "[HTTP/2] [3] OPENED stream for
  // https://..." (8).
  std::optional<uint32_t> (*streamOpened)(std::string_view line);
  // The last stream id in the line that reports a GOAWAY: "recveived
  // GOAWAY, error=0, last_stream=1" (7.88 spells it so), "received
  // GOAWAY, error=0, last_stream=1" (8).
  std::optional<uint32_t> (*goawayLastStream)(std::string_view line);
  // libcurl 8 sends a request again by itself, on a new connection, when
  // the service refused its stream (REFUSED_STREAM: RFC 9113, 8.7, so it
  // was not processed) before any answer byte; nghttp2 closes the streams
  // above a GOAWAY's last stream id the same way. This is the line it
  // writes just before; 7.88 writes none and never makes that retry.
  bool (*refusedStreamRetry)(std::string_view line);
  // The line with which a transfer passes over an HTTP/2 connection that
  // carries as many streams as the service allows: "MAX_CONCURRENT_STREAMS
  // reached, skip (128)" (7.88). It tells that the host multiplexes before
  // any transfer to it has ended, as in a first burst of calls. libcurl 8
  // needs no look: it waits for a connection being set up itself.
  bool (*passesFullConnection)(std::string_view line);
  // Whether a transfer that may multiplex waits for a connection to its
  // host that another transfer is setting up (CURLOPT_PIPEWAIT), as
  // libcurl 8 does. libcurl 7.88 waits only until it knows whether the
  // host multiplexes; after that, each transfer that finds no connection
  // with room opens one of its own, even while one is being set up.
  bool waitsForConnectionBeingSetUp;
};

// The release whose behaviour libcurl of version number versionNum
// (curl_version_info's version_num, 0xXXYYZZ) has.
const CurlRelease& CurlReleaseFor(unsigned versionNum);

// The release of the libcurl the program runs with.
const CurlRelease& LinkedCurlRelease();

}  // namespace vetra::backend

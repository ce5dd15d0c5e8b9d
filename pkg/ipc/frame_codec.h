// The steps below ReadFrame and WriteFrame (frame.h), for the server's own
// paths, the fuzz targets and the benchmarks: an envelope's JSON body, a
// body already encoded, a frame laid out in one buffer, a frame's header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/ipc/frame.h"

namespace vetra::ipc {

// What is known of an envelope's Payload when it is encoded.
enum class PayloadForm {
  kUnchecked,  // from elsewhere: checked, and compacted
  kValid,      // valid JSON (checked where it came from), perhaps not compact: compacted only
  // Compact, valid JSON that this program wrote: copied as it stands.
  // Checking a large payload (vetra.help's document) byte by byte costs
  // more than the rest of its round trip. Bytes that are not compact JSON
  // go out as they are.
  kCompact,
};

// The JSON body of an Envelope, or "ipc: marshal envelope: %w" when its
// Payload is not valid JSON.
Result<std::string> EncodeEnvelope(const Envelope& env, PayloadForm form = PayloadForm::kUnchecked);
// EncodeEnvelope appending to out, which is left as it was on failure.
Status AppendEnvelope(std::string& out, const Envelope& env, PayloadForm form = PayloadForm::kUnchecked);
// Decodes a frame body; the error is the decoder's, unwrapped.
Result<Envelope> DecodeEnvelope(std::string_view body);
// DecodeEnvelope into an existing record, whose strings keep their storage
// for reuse. env is emptied first; after a failure its contents are unset.
Status DecodeEnvelopeInto(std::string_view body, Envelope& env);

// WriteFrame for a body that EncodeEnvelope made: ErrFrameTooLarge (and
// nothing written) when it is longer than MaxFrameSize.
Status WriteEncodedFrame(base::Writer& w, std::string_view body);

// WriteEncodedFrame for a frame laid out in one buffer: FrameHeaderSize
// bytes of room, then the body. Fills in the header and writes both.
Status WriteFrameBuffer(base::Writer& w, std::string& frame);

// The first step of ReadFrame: reads a frame's header and gives the length
// of its body, which is neither 0 ("ipc: zero-length frame") nor more than
// MaxFrameSize (ErrFrameTooLarge); kEOF when the stream ends cleanly first.
Result<uint32_t> ReadFrameHeader(base::Reader& r);

}  // namespace vetra::ipc

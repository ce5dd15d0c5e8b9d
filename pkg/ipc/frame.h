// The envelope record of the daemon's socket protocol and its frame codec.
//
// A frame is a 4-byte big-endian body length N (1 <= N <= MaxFrameSize)
// followed by N bytes: the JSON text of one Envelope. Frames follow one
// another directly; there is nothing else on the stream.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace vetra::ipc {

using base::Result;
using base::Status;

inline constexpr uint32_t MaxFrameSize = 1 << 20;  // largest body, itself allowed
inline constexpr size_t FrameHeaderSize = 4;

// Kind of message, compared byte for byte: "req", "reply" or "err".
using EnvelopeType = std::string;
inline constexpr std::string_view TypeReq = "req";
inline constexpr std::string_view TypeReply = "reply";
inline constexpr std::string_view TypeErr = "err";

// Fields in the order they are written. Method, AppID, ManifestVersion,
// Payload and Error are left out of the JSON when empty; Type and ReqID are
// always written. PayloadCompact and PayloadValid are never written. Every
// field starts empty (or 0, or false), so a designated initialiser names
// only the fields it sets.
struct Envelope {
  EnvelopeType Type{};
  std::string ReqID{};
  std::string Method{};
  std::string AppID{};
  int64_t ManifestVersion = 0;
  std::string Payload{};  // raw JSON value as read; empty when absent
  std::string Error{};
  // Payload is compact, valid JSON already (this program wrote it), so
  // encoding copies it as it stands instead of checking and compacting
  // every byte. Bytes marked so that are not compact JSON go out as they
  // are. Decoding clears it.
  bool PayloadCompact = false;
  // Payload is valid JSON already (checked where it came from), perhaps not
  // compact: encoding compacts it without checking it again. Decoding
  // clears it.
  bool PayloadValid = false;
};

// "ipc: frame exceeds max size", returned as itself by both operations.
extern const base::Error ErrFrameTooLarge;

// The JSON body of an Envelope, or "ipc: marshal envelope: %w" when its
// Payload is not valid JSON.
Result<std::string> EncodeEnvelope(const Envelope& env);
// EncodeEnvelope appending to out, which is left as it was on failure.
Status AppendEnvelope(std::string& out, const Envelope& env);
// Decodes a frame body; the error is the decoder's, unwrapped.
Result<Envelope> DecodeEnvelope(std::string_view body);
// DecodeEnvelope into an existing record, whose strings keep their storage
// for reuse. env is emptied first; after a failure its contents are unset.
Status DecodeEnvelopeInto(std::string_view body, Envelope& env);

// Writes one frame: the header and then the body, as the two parts of one
// WriteParts call (one Write call each on a plain Writer, one system call
// on an FdStream). A failure reads "ipc: write length: %w" while the header
// is not written in full, "ipc: write body: %w" after that. Nothing is
// written when the envelope cannot be encoded or is too large.
Status WriteFrame(base::Writer& w, const Envelope& env);

// WriteFrame for a body that EncodeEnvelope made: ErrFrameTooLarge (and
// nothing written) when it is longer than MaxFrameSize.
Status WriteEncodedFrame(base::Writer& w, std::string_view body);

// WriteEncodedFrame for a frame laid out in one buffer: FrameHeaderSize
// bytes of room, then the body. Fills in the header and writes both.
Status WriteFrameBuffer(base::Writer& w, std::string& frame);

// Reads one frame. The length bound is checked before any allocation. After
// any error but a clean kEOF the stream is no longer at a frame boundary.
Result<Envelope> ReadFrame(base::Reader& r);

// The first step of ReadFrame: reads a frame's header and gives the length
// of its body, which is neither 0 ("ipc: zero-length frame") nor more than
// MaxFrameSize (ErrFrameTooLarge); kEOF when the stream ends cleanly first.
Result<uint32_t> ReadFrameHeader(base::Reader& r);

}  // namespace vetra::ipc

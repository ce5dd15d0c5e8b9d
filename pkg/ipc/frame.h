// The envelope record of the daemon's socket protocol, and reading and
// writing it as a frame (the steps below these: frame_codec.h).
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
// always written. Every field starts empty (or 0), so a designated
// initialiser names only the fields it sets.
struct Envelope {
  EnvelopeType Type{};
  std::string ReqID{};
  std::string Method{};
  std::string AppID{};
  int64_t ManifestVersion = 0;
  std::string Payload{};  // raw JSON value as read; empty when absent
  std::string Error{};
};

// "ipc: frame exceeds max size", returned as itself by both operations.
extern const base::Error ErrFrameTooLarge;

// Writes one frame: the header and then the body, as the two parts of one
// WriteParts call (one Write call each on a plain Writer, one system call
// on an FdStream). A failure reads "ipc: write length: %w" while the header
// is not written in full, "ipc: write body: %w" after that. Nothing is
// written when the envelope cannot be encoded or is too large.
Status WriteFrame(base::Writer& w, const Envelope& env);

// Reads one frame. The length bound is checked before any allocation. After
// any error but a clean kEOF the stream is no longer at a frame boundary.
Result<Envelope> ReadFrame(base::Reader& r);

}  // namespace vetra::ipc

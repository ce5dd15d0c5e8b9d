/*
 * Converts envelopes to JSON and back, and carries them over a stream as frames: a four-byte
 * big-endian length, then the body. WriteFrame() encodes and then sends; WriteEncodedFrame() and
 * WriteFrameBuffer() send a body that is already encoded. ReadFrame() reverses this by way of
 * ReadFrameHeader() and DecodeEnvelope(). Writers and the reader apply the same MaxFrameSize,
 * which a body may reach but not exceed.
 */
#include "pkg/ipc/frame.h"

#include "pkg/ipc/frame_codec.h"

#include <algorithm>
#include <array>

#include "internal/base/json.h"

namespace vetra::ipc {

const base::Error ErrFrameTooLarge("ipc: frame exceeds max size", base::ErrorKind::kTooLarge);

// Appends after whatever body already holds. Type and ReqID are written even when empty; the other
// members are left out when empty or 0, which DecodeEnvelopeInto() reads back as the same values.
Status AppendEnvelope(std::string& body, const Envelope& env, PayloadForm form) {
  const size_t mark = body.size();
  // Room for a frame at most: a payload of white space can be far longer
  // than its compact form, and a larger envelope is not sent anyway.
  body.reserve(mark + std::min<size_t>(64 + env.ReqID.size() + env.Method.size() + env.Payload.size() +
                                           env.Error.size(),
                                       MaxFrameSize));
  json::ObjectWriter w(body);
  w.String("type", env.Type);
  w.String("req_id", env.ReqID);
  if (!env.Method.empty()) w.String("method", env.Method);
  if (!env.AppID.empty()) w.String("app_id", env.AppID);
  if (env.ManifestVersion != 0) w.Int("manifest_version", env.ManifestVersion);
  if (!env.Payload.empty()) {
    // Only the last branch can report a bad payload; the first two rely on what the caller states
    // through form.
    if (form == PayloadForm::kCompact) {
      w.Member("payload").append(env.Payload);
    } else if (form == PayloadForm::kValid) {
      json::AppendCompactValid(w.Member("payload"), env.Payload);
    } else if (auto st = w.Raw("payload", env.Payload); !st) {
      // Also drops the members written so far, leaving the caller's text as it was.
      body.resize(mark);
      return base::FailWrap(st.error(), "ipc: marshal envelope");
    }
  }
  if (!env.Error.empty()) w.String("error", env.Error);
  w.Close();
  return {};
}

Result<std::string> EncodeEnvelope(const Envelope& env, PayloadForm form) {
  std::string body;
  if (auto st = AppendEnvelope(body, env, form); !st) return std::unexpected(st.error());
  return body;
}

// Clears every field first, so that a reused env keeps nothing from an earlier message when a
// member is absent.
Status DecodeEnvelopeInto(std::string_view body, Envelope& env) {
  env.Type.clear();
  env.ReqID.clear();
  env.Method.clear();
  env.AppID.clear();
  env.ManifestVersion = 0;
  env.Payload.clear();
  env.Error.clear();
  const json::Field fields[] = {
      json::StringField("type", &env.Type),
      json::StringField("req_id", &env.ReqID),
      json::StringField("method", &env.Method),
      json::StringField("app_id", &env.AppID),
      json::Int64Field("manifest_version", &env.ManifestVersion),
      json::RawField("payload", &env.Payload),
      json::StringField("error", &env.Error),
  };
  return json::DecodeRecord(body, fields);
}

Result<Envelope> DecodeEnvelope(std::string_view body) {
  Envelope env;
  if (auto st = DecodeEnvelopeInto(body, env); !st) return std::unexpected(st.error());
  return env;
}

Status WriteFrame(base::Writer& w, const Envelope& env) {
  auto body = EncodeEnvelope(env);
  if (!body) return std::unexpected(body.error());
  return WriteEncodedFrame(w, *body);
}

namespace {

// Most significant byte first: a length of 300 becomes 00 00 01 2C.
void putHeader(char* header, uint32_t n) {
  header[0] = static_cast<char>(n >> 24);
  header[1] = static_cast<char>(n >> 16);
  header[2] = static_cast<char>(n >> 8);
  header[3] = static_cast<char>(n);
}

// One WriteParts call: a socket gets header and body in one system call,
// and a failure still says which of the two was not written.
Status writeParts(base::Writer& w, std::string_view header, std::string_view body) {
  const std::string_view parts[] = {header, body};
  size_t failed = 0;
  if (auto st = w.WriteParts(parts, &failed); !st)
    return base::FailWrap(st.error(), failed == 0 ? "ipc: write length" : "ipc: write body");
  return {};
}

}  // namespace

Status WriteEncodedFrame(base::Writer& w, std::string_view body) {
  // Checked before anything is written, so a refused body leaves the stream at a frame boundary.
  if (body.size() > MaxFrameSize) return std::unexpected(ErrFrameTooLarge);
  char header[FrameHeaderSize];
  putHeader(header, static_cast<uint32_t>(body.size()));
  return writeParts(w, std::string_view(header, FrameHeaderSize), body);
}

// frame must start with FrameHeaderSize spare bytes, followed by the body. The length is filled in
// there, which saves copying the body; a shorter string makes substr() throw.
Status WriteFrameBuffer(base::Writer& w, std::string& frame) {
  std::string_view body = std::string_view(frame).substr(FrameHeaderSize);
  if (body.size() > MaxFrameSize) return std::unexpected(ErrFrameTooLarge);
  putHeader(frame.data(), static_cast<uint32_t>(body.size()));
  return writeParts(w, std::string_view(frame).substr(0, FrameHeaderSize), body);
}

Result<uint32_t> ReadFrameHeader(base::Reader& r) {
  unsigned char header[FrameHeaderSize];
  // The reader's error is passed on without a prefix, unlike that of a failed body read.
  if (auto st = base::ReadFull(r, reinterpret_cast<char*>(header), FrameHeaderSize); !st)
    return std::unexpected(st.error());
  // The bytes are unsigned so that values from 0x80 up are not sign-extended; 00 00 01 2C gives
  // 256 + 44 = 300.
  uint32_t n = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) | header[3];
  if (n == 0) return base::Fail("ipc: zero-length frame");
  // This bounds what ReadFrame() allocates for a length the peer chose. The refused body stays
  // unread, so the stream is no longer at a frame boundary.
  if (n > MaxFrameSize) return std::unexpected(ErrFrameTooLarge);
  return n;
}

Result<Envelope> ReadFrame(base::Reader& r) {
  auto n = ReadFrameHeader(r);
  if (!n) return std::unexpected(n.error());
  std::string body(*n, '\0');
  if (auto st = base::ReadFull(r, body.data(), *n); !st) return base::FailWrap(st.error(), "ipc: read body");
  auto env = DecodeEnvelope(body);
  if (!env) return base::FailWrap(env.error(), "ipc: unmarshal envelope");
  return env;
}

}  // namespace vetra::ipc

/*
 * Pins down the bytes, error texts and limits of the frame code, on in-memory readers and writers
 * and, in one test, a real socket pair. Input for the read tests is laid out by hand with header
 * and frame instead of WriteFrame, so a mistake made alike in both directions cannot hide itself.
 * The write tests compare the bytes written and count the Write calls, which shows that a refused
 * envelope leaves the stream untouched. Tests share no state; those that loop over cases name the
 * current one with SCOPED_TRACE, and a failed ASSERT ends the whole test, not just that case.
 */
#include "pkg/ipc/frame.h"
#include "pkg/ipc/frame_codec.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <utility>

namespace vetra::ipc {
namespace {

// The four bytes are listed as characters, so zero bytes count towards the string's length; each
// cast keeps the low eight bits. 0x00100000 gives 00 10 00 00.
std::string header(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// Sets no limit on the body, so tests can also frame bodies that ReadFrame must refuse.
std::string frame(const std::string& body) { return header(static_cast<uint32_t>(body.size())) + body; }

// A body of exactly n bytes that decodes to an envelope.
std::string bodyOfSize(size_t n) {
  // The opening text is 24 bytes and the closing quote and brace are 2, so the id gets n - 26
  // characters. n must be at least 26, or the unsigned subtraction below wraps round.
  std::string body = R"({"type":"req","req_id":")";
  body.append(n - body.size() - 2, 'x');
  body.append("\"}");
  return body;
}

TEST(WriteFrame, WritesHeaderAndCompactBodyWithTwoWrites) {
  base::StringWriter w;
  Envelope env{.Type = "reply", .ReqID = "1", .Payload = "{ \"a\" : 1 }"};
  ASSERT_TRUE(WriteFrame(w, env));
  // The payload loses its spaces and the body comes to 47 bytes, 0x2f. The length 4 is passed
  // explicitly because the literal starts with a zero byte, where a plain C string would end.
  EXPECT_EQ(w.data(), std::string("\x00\x00\x00\x2f", 4) + R"({"type":"reply","req_id":"1","payload":{"a":1}})");
  EXPECT_EQ(w.writes(), 2u);
}

TEST(EncodeEnvelope, EncodingRules) {
  struct Case {
    const char* name;
    Envelope env;
    std::string body;
    // Rows that leave this out get the default form, the one WriteFrame is expected to match.
    PayloadForm form = PayloadForm::kUnchecked;
  } cases[] = {
      {"empty err keeps req_id", {.Type = "err"}, R"({"type":"err","req_id":""})"},
      {"all fields in order",
       {.Type = "req", .ReqID = "7", .Method = "m", .AppID = "a", .ManifestVersion = -3, .Payload = "null", .Error = "e"},
       R"({"type":"req","req_id":"7","method":"m","app_id":"a","manifest_version":-3,"payload":null,"error":"e"})"},
      {"html characters escaped in payload and text",
       {.Type = "reply", .ReqID = "<&>", .Payload = R"({"t":"<b>&</b>"})"},
       R"({"type":"reply","req_id":"\u003c\u0026\u003e","payload":{"t":"\u003cb\u003e\u0026\u003c/b\u003e"}})"},
      {"invalid utf-8 in text replaced", {.Type = "err", .Error = "a\xff"}, R"({"type":"err","req_id":"","error":"a\ufffd"})"},
      {"payload marked compact copied as it stands", {.Type = "reply", .Payload = R"({ "t" : "<" })"},
       R"({"type":"reply","req_id":"","payload":{ "t" : "<" }})", PayloadForm::kCompact},
      {"empty payload marked compact left out", {.Type = "reply"}, R"({"type":"reply","req_id":""})",
       PayloadForm::kCompact},
      {"payload marked valid compacted and escaped", {.Type = "reply", .Payload = "{ \"t\" :\n \"<\" }"},
       R"({"type":"reply","req_id":"","payload":{"t":"\u003c"}})", PayloadForm::kValid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = EncodeEnvelope(c.env, c.form);
    ASSERT_TRUE(body) << body.error().text();
    EXPECT_EQ(*body, c.body);
    // WriteFrame takes no form, so only unchecked cases can be compared with it. A payload marked
    // compact, for instance, keeps spaces that WriteFrame would remove.
    if (c.form != PayloadForm::kUnchecked) continue;
    // WriteFrame writes the same body.
    base::StringWriter w;
    ASSERT_TRUE(WriteFrame(w, c.env));
    EXPECT_EQ(w.data().substr(4), c.body);
  }
}

TEST(WriteFrame, InvalidPayloadSendsNothing) {
  base::StringWriter w;
  auto st = WriteFrame(w, Envelope{.Type = "reply", .Payload = "{nope"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("ipc: marshal envelope: ")) << st.error().text();
  // The header holds the body's length, so encoding has to succeed before the first Write.
  EXPECT_EQ(w.writes(), 0u);
}

TEST(WriteFrame, SizeLimitIsInclusive) {
  // {"type":"reply","req_id":"","payload":"..."} around a padding string.
  const std::string prefix = R"({"type":"reply","req_id":"","payload":")";
  // prefix already contains the payload's opening quote, so the filler is n less the prefix and
  // the 2 bytes of closing quote and brace. The body is then exactly n bytes long.
  auto envOfSize = [&](size_t n) {
    return Envelope{.Type = "reply", .Payload = "\"" + std::string(n - prefix.size() - 2, 'x') + "\""};
  };
  base::StringWriter ok;
  ASSERT_TRUE(WriteFrame(ok, envOfSize(MaxFrameSize)));
  // MaxFrameSize is 0x00100000, so the largest body allowed has this header.
  EXPECT_EQ(ok.data().substr(0, 4), std::string("\x00\x10\x00\x00", 4));
  EXPECT_EQ(ok.data().size(), 4 + MaxFrameSize);

  base::StringWriter tooLarge;
  auto st = WriteFrame(tooLarge, envOfSize(MaxFrameSize + 1));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().same(ErrFrameTooLarge));
  EXPECT_EQ(tooLarge.writes(), 0u);
}

// Fails every Write from the n-th call on (counting from 0).
class FailingWriter : public base::Writer {
 public:
  explicit FailingWriter(size_t failAt) : failAt_(failAt) {}
  Status Write(std::string_view) override {
    // The counter rises on failed calls too. With failAt 1, call 0 (the header) succeeds and call
    // 1 (the body) fails; with failAt 0 the header already fails.
    if (calls_++ >= failAt_) return base::Fail("boom");
    return {};
  }

 private:
  size_t failAt_;
  size_t calls_ = 0;
};

TEST(WriteFrame, FailureSaysWhichPartWasNotWritten) {
  Envelope env;
  env.Type = "reply";
  env.ReqID = "1";
  // This pairing holds because a plain Writer gets one Write call for each part: the index of the
  // failing call decides which prefix the error carries.
  for (auto [failAt, text] : {std::pair<size_t, std::string>{0, "ipc: write length: boom"},
                              std::pair<size_t, std::string>{1, "ipc: write body: boom"}}) {
    SCOPED_TRACE(text);
    FailingWriter w(failAt);
    auto st = WriteFrame(w, env);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), text);
  }
}

TEST(WriteFrame, SocketFailureSaysWhichPartWasNotWritten) {
  // A frame far larger than the socket buffer, so that the peer can leave
  // after its header while the body is still on its way.
  Envelope env;
  env.Type = "reply";
  env.ReqID = "1";
  // With its quotes the payload is MaxFrameSize - 62 bytes, and the other fields bring the body to
  // MaxFrameSize - 22. It stays under the limit, so the failure comes from the socket and not from
  // the size check.
  env.Payload = "\"" + std::string(MaxFrameSize - 64, 'x') + "\"";
  for (bool readHeader : {false, true}) {
    SCOPED_TRACE(readHeader ? "peer leaves after the header" : "peer gone before");
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    base::UniqueFd mine(fds[0]), peer(fds[1]);
    // Closed before the thread starts, so not one byte of the header can be delivered.
    if (!readHeader) peer.reset();
    std::thread reader([&] {
      if (!readHeader) return;
      char h[4];
      base::FdStream in(peer.get());
      // Takes exactly the header and leaves the body unread. Closing the peer after that makes the
      // writer fail at a point where the header is known to have gone out in full.
      EXPECT_TRUE(base::ReadFull(in, h, 4));
      peer.reset();
    });
    base::FdStream out(mine.get());
    auto st = WriteFrame(out, env);
    // Joined before the assertion below, since a failed ASSERT returns from the test and
    // destroying a thread that is still joinable ends the process. It cannot come before
    // WriteFrame, because the reader waits for the header.
    reader.join();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), readHeader ? "ipc: write body: write: broken pipe" : "ipc: write length: write: broken pipe");
  }
}

TEST(WriteFrameBuffer, WritesWhatWriteFrameWrites) {
  Envelope env;
  env.Type = "reply";
  env.ReqID = "1";
  env.Payload = R"({"a":1})";
  base::StringWriter want;
  ASSERT_TRUE(WriteFrame(want, env));
  // AppendEnvelope adds after what is there, so the room for the header must exist first.
  // WriteFrameBuffer overwrites these zero bytes with the length.
  std::string frame(FrameHeaderSize, '\0');
  ASSERT_TRUE(AppendEnvelope(frame, env));
  base::StringWriter got;
  ASSERT_TRUE(WriteFrameBuffer(got, frame));
  EXPECT_EQ(got.data(), want.data());
  EXPECT_EQ(got.writes(), 2u);

  for (auto [failAt, text] : {std::pair<size_t, std::string>{0, "ipc: write length: boom"},
                              std::pair<size_t, std::string>{1, "ipc: write body: boom"}}) {
    SCOPED_TRACE(text);
    FailingWriter w(failAt);
    auto st = WriteFrameBuffer(w, frame);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), text);
  }

  // The body part is one byte over the limit. It is not JSON either, but the size alone decides
  // here.
  std::string tooLarge(FrameHeaderSize + MaxFrameSize + 1, 'x');
  base::StringWriter none;
  auto st = WriteFrameBuffer(none, tooLarge);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().same(ErrFrameTooLarge));
  EXPECT_EQ(none.writes(), 0u);
}

// The second call fails after the buffer already holds "kept" and one encoding; both must survive,
// with no part of the failed envelope behind them.
TEST(AppendEnvelope, AppendsTheEncodingOrNothing) {
  Envelope err, bad;
  err.Type = "err";
  err.ReqID = "<";
  err.Error = "e";
  bad.Type = "reply";
  bad.Payload = R"({"a":)";
  std::string out = "kept";
  ASSERT_TRUE(AppendEnvelope(out, err));
  EXPECT_EQ(out, R"(kept{"type":"err","req_id":"\u003c","error":"e"})");
  auto st = AppendEnvelope(out, bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "ipc: marshal envelope: unexpected end of JSON input");
  EXPECT_EQ(out, R"(kept{"type":"err","req_id":"\u003c","error":"e"})");
}

TEST(EncodeEnvelope, LargePayloadsAreCheckedAndCompactedEveryTime) {
  // Large payloads one after another, some equal to an earlier one: each is
  // encoded as if it were the first.
  const std::string filler(8000, 'x');
  const std::string compact = R"({"a":")" + filler + R"("})";
  const std::string spaced = R"({ "a" : ")" + filler + R"(" })";
  const std::string html = R"({"a":"<)" + filler + R"("})";
  // Having the same length and the same first 8000 and more bytes as compact, it differs only in
  // its last byte. An encoder that recognised an earlier payload by length or by its beginning
  // would let it through.
  const std::string invalid = R"({"a":")" + filler + R"("])";  // as long as compact
  struct Case {
    const std::string* payload;
    std::string body;  // empty: fails
  } cases[] = {
      {&compact, compact},
      {&compact, compact},
      {&spaced, compact},
      {&compact, compact},
      {&html, R"({"a":"\u003c)" + filler + R"("})"},
      {&html, R"({"a":"\u003c)" + filler + R"("})"},
      {&invalid, ""},
      {&compact, compact},
      {&invalid, ""},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(i);
    Envelope env;
    env.Type = "reply";
    env.ReqID = "1";
    env.Payload = *cases[i].payload;
    auto body = EncodeEnvelope(env);
    if (cases[i].body.empty()) {
      ASSERT_FALSE(body);
      // The wrong bracket comes after a complete key and value, so the whole filler has to be
      // scanned before the error shows.
      EXPECT_EQ(body.error().text(), "ipc: marshal envelope: invalid character ']' after object key:value pair");
      continue;
    }
    ASSERT_TRUE(body) << body.error().text();
    EXPECT_EQ(*body, R"({"type":"reply","req_id":"1","payload":)" + cases[i].body + "}");
  }
}

TEST(ReadFrame, RoundTripAtTheLimit) {
  base::StringReader r(frame(bodyOfSize(MaxFrameSize)));
  auto env = ReadFrame(r);
  ASSERT_TRUE(env) << env.error().text();
  // The 26 bytes are the fixed text around the id in bodyOfSize.
  EXPECT_EQ(env->ReqID.size(), MaxFrameSize - 26);
}

// The body one byte over the limit is supplied in full, so its refusal is not due to missing
// input. The header of four 0xff bytes has nothing after it: getting the size error and not an
// end-of-input error shows that the length is judged before the body is read.
TEST(ReadFrame, LengthErrors) {
  struct Case {
    std::string input;
    std::string text;
  } cases[] = {
      {header(0), "ipc: zero-length frame"},
      {header(MaxFrameSize + 1) + bodyOfSize(MaxFrameSize + 1), "ipc: frame exceeds max size"},
      {"\xff\xff\xff\xff", "ipc: frame exceeds max size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    base::StringReader r(c.input);
    auto env = ReadFrame(r);
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error().text(), c.text);
  }
  base::StringReader huge("\xff\xff\xff\xff");
  // Compares the error itself, where the table compares only its text.
  EXPECT_TRUE(ReadFrame(huge).error().same(ErrFrameTooLarge));
}

TEST(ReadFrame, EndOfInputAtEachPosition) {
  const std::string full = frame(R"({"type":"req","req_id":"1"})");
  // Cuts the stream after each possible number of bytes, from none to all but the last.
  for (size_t cut = 0; cut < full.size(); cut++) {
    SCOPED_TRACE(cut);
    base::StringReader r(full.substr(0, cut));
    auto env = ReadFrame(r);
    ASSERT_FALSE(env);
    const base::Error& err = env.error();
    if (cut == 0) {
      // Nothing of a frame was read: the clean end, passed on unwrapped.
      EXPECT_TRUE(err.same(base::kEOF));
    } else if (cut < 4) {
      // One to three header bytes arrived, so the stream broke off inside the header.
      EXPECT_TRUE(err.same(base::kUnexpectedEOF));
    } else if (cut == 4) {
      // The header promised a body and none of it came. The end of input is now wrapped with the
      // step that met it, so it is found with Is.
      EXPECT_EQ(err.text(), "ipc: read body: EOF");
      EXPECT_TRUE(base::Is(err, base::kEOF));
    } else {
      EXPECT_EQ(err.text(), "ipc: read body: unexpected EOF");
      EXPECT_TRUE(base::Is(err, base::kUnexpectedEOF));
      EXPECT_FALSE(base::Is(err, base::kEOF));
    }
  }
}

// A body of null gives an empty record, keys match in any letter case, unknown keys are skipped
// and the last of two equal keys wins. A payload keeps its inner spacing, and a payload of null is
// the four characters null, not an absent one. Wrong types, a fraction for the version and a
// second value after the first are errors.
TEST(ReadFrame, DecodingRules) {
  struct Case {
    std::string body;
    bool ok;
    Envelope want;
  } cases[] = {
      {"null", true, {}},
      {R"({"TYPE":"req","Req_Id":"9","foo":1})", true, {.Type = "req", .ReqID = "9"}},
      {R"({"type":"req","payload":null})", true, {.Type = "req", .Payload = "null"}},
      {R"({"type":"req","payload": { "a" : [1, 2] } })", true, {.Type = "req", .Payload = R"({ "a" : [1, 2] })"}},
      {R"({"type":"a","type":"req","req_id":null})", true, {.Type = "req"}},
      {R"({"manifest_version":42})", true, {.ManifestVersion = 42}},
      {"[]", false, {}},
      {R"({"req_id":7})", false, {}},
      {R"({"manifest_version":1.5})", false, {}},
      {R"({"type":"req"} {})", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The header is computed from each body, so the framing is right even for the bad ones and the
    // failure must come from decoding.
    base::StringReader r(frame(c.body));
    auto env = ReadFrame(r);
    ASSERT_EQ(env.has_value(), c.ok) << (env ? "" : env.error().text());
    if (!c.ok) {
      EXPECT_TRUE(env.error().text().starts_with("ipc: unmarshal envelope: ")) << env.error().text();
      continue;
    }
    EXPECT_EQ(env->Type, c.want.Type);
    EXPECT_EQ(env->ReqID, c.want.ReqID);
    EXPECT_EQ(env->Payload, c.want.Payload);
    EXPECT_EQ(env->ManifestVersion, c.want.ManifestVersion);
  }
}

TEST(DecodeEnvelopeInto, KeepsNothingOfTheRecordBefore) {
  for (const char* body : {"null", R"({"type":"req"})", R"({"type":"req","method":null,"req_id":null})"}) {
    SCOPED_TRACE(body);
    // Each field starts with something in it, so whatever a body leaves out or sets to null would
    // show if it were not emptied.
    Envelope env{.Type = "reply", .ReqID = "r", .Method = "a method name longer than inline", .AppID = "a",
                 .ManifestVersion = 4, .Payload = "[1]", .Error = "e"};
    ASSERT_TRUE(DecodeEnvelopeInto(body, env));
    EXPECT_EQ(env.Type, std::string_view(body) == "null" ? "" : "req");
    EXPECT_EQ(env.ReqID, "");
    EXPECT_EQ(env.Method, "");
    EXPECT_EQ(env.AppID, "");
    EXPECT_EQ(env.ManifestVersion, 0);
    EXPECT_EQ(env.Payload, "");
    EXPECT_EQ(env.Error, "");
  }
}

// The first read must not take bytes of the second frame, or the second id would be lost; the
// third finds a clean end at the frame boundary.
TEST(ReadFrame, ConsecutiveFrames) {
  base::StringReader r(frame(R"({"req_id":"a"})") + frame(R"({"req_id":"b"})"));
  EXPECT_EQ(ReadFrame(r)->ReqID, "a");
  EXPECT_EQ(ReadFrame(r)->ReqID, "b");
  EXPECT_TRUE(ReadFrame(r).error().same(base::kEOF));
}

}  // namespace
}  // namespace vetra::ipc

/*
 * Drives Serve and the Dispatcher over in-memory streams, checking which answer frames come out
 * and with what status the loop ends. A request is written as JSON text, wrapped by frame, read by
 * Serve, passed to a registered handler, and its answer is unwrapped again by bodies. The run
 * helper does this for the shared set of handlers; tests that need special handlers, contexts or
 * streams build the same chain by hand. Output is read only after Serve has returned, and expected
 * answers are compared as exact text where possible, so field order, spacing and escaping count
 * too.
 */
#include "pkg/ipc/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/base/json.h"

namespace vetra::ipc {
namespace {

// Puts a four-byte length, highest byte first, before the body. Each cast keeps the low eight bits
// of the shifted value, so a body of 258 bytes gets the header 00 00 01 02. The length is not
// checked against MaxFrameSize.
std::string frame(const std::string& body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} +
         body;
}

// The bodies of all frames in out.
std::vector<std::string> bodies(const std::string& out) {
  std::vector<std::string> result;
  base::StringReader r(out);
  while (true) {
    // Unsigned bytes keep a length byte of 0x80 or more from being sign-extended when the header
    // is put together below.
    unsigned char h[4];
    // Fewer than four bytes left ends the walk without a failure, so stray bytes after the last
    // whole frame go unnoticed here. A body shorter than its header says does fail the test.
    if (!base::ReadFull(r, reinterpret_cast<char*>(h), 4)) break;
    std::string body((h[0] << 24) | (h[1] << 16) | (h[2] << 8) | h[3], '\0');
    EXPECT_TRUE(base::ReadFull(r, body.data(), body.size()));
    result.push_back(body);
  }
  return result;
}

// Each handler stands for one outcome: a payload sent back, an error with text, an error without
// text, an answer too big to send, and an answer that is not JSON.
Dispatcher testDispatcher() {
  Dispatcher d = NewDispatcher();
  d.Register("echo", [](const base::Context&, const Envelope& req) -> Result<std::string> { return req.Payload; });
  d.Register("fail", [](const base::Context&, const Envelope&) -> Result<std::string> { return base::Fail("boom"); });
  d.Register("fail-empty",
             [](const base::Context&, const Envelope&) -> Result<std::string> { return base::Fail(""); });
  d.Register("huge", [](const base::Context&, const Envelope&) -> Result<std::string> {
    // The quotes make this a well-formed JSON string, so size is the one reason to refuse it: the
    // payload alone is already MaxFrameSize + 2 bytes.
    return "\"" + std::string(MaxFrameSize, 'x') + "\"";
  });
  // The handler itself succeeds; the failure comes only when its text is put into the answer
  // envelope.
  d.Register("bad-json", [](const base::Context&, const Envelope&) -> Result<std::string> { return "{oops"; });
  return d;
}

struct Exchange {
  std::vector<std::string> answers;
  Status status;
};

// The stream holds the whole input from the start, so Serve meets the end of the stream right
// after the last frame instead of waiting for more.
Exchange run(const std::string& input, const base::Context& ctx = base::Context::Background()) {
  base::MemoryStream conn(input);
  Dispatcher d = testDispatcher();
  Status st = Serve(ctx, conn, d);
  return {bodies(conn.output()), st};
}

TEST(Serve, AnswersByOutcome) {
  // The cases pin that method names are matched by exact case, that a missing method is looked up
  // as an empty name, that app_id and manifest_version are not sent back, and that an empty
  // payload or error text leaves its field out of the answer.
  struct Case {
    std::string request;
    std::string answer;
  } cases[] = {
      {R"({"type":"req","req_id":"7","method":"nope"})", R"({"type":"err","req_id":"7","error":"method not found: nope"})"},
      {R"({"type":"req","req_id":"8"})", R"({"type":"err","req_id":"8","error":"method not found: "})"},
      {R"({"type":"req","req_id":"1","method":"VETRA.ECHO"})",
       R"({"type":"err","req_id":"1","error":"method not found: VETRA.ECHO"})"},
      {R"({"type":"req","req_id":"2","method":"echo","app_id":"a","manifest_version":3,"payload":{ "x" : [1] }})",
       R"({"type":"reply","req_id":"2","payload":{"x":[1]}})"},
      {R"({"type":"req","req_id":"3","method":"echo"})", R"({"type":"reply","req_id":"3"})"},
      {R"({"type":"req","req_id":"4","method":"fail"})", R"({"type":"err","req_id":"4","error":"boom"})"},
      {R"({"type":"req","req_id":"5","method":"fail-empty"})", R"({"type":"err","req_id":"5"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Exchange ex = run(frame(c.request));
    // An unknown method or a failing handler is reported to the peer in an err frame and leaves
    // the status of the loop itself a success.
    EXPECT_TRUE(ex.status);
    ASSERT_EQ(ex.answers.size(), 1u);
    EXPECT_EQ(ex.answers[0], c.answer);
  }
}

TEST(Serve, DropsFramesThatAreNotRequests) {
  std::string input;
  for (const char* type : {"reply", "err", "", "REQ"}) {
    input += frame(std::string(R"({"type":")") + type + R"(","req_id":"x","method":"echo"})");
  }
  // A real request at the end shows that the frames before it were skipped without ending the
  // loop. Exactly one answer, with this id, means that none of them was answered.
  input += frame(R"({"type":"req","req_id":"after","method":"echo","payload":1})");
  Exchange ex = run(input);
  ASSERT_EQ(ex.answers.size(), 1u);
  EXPECT_EQ(ex.answers[0], R"({"type":"reply","req_id":"after","payload":1})");
}

TEST(Serve, PipelinedRequestsAnsweredInOrder) {
  std::string input;
  for (int i = 0; i < 5; i++) {
    // The number serves as both id and payload, so an answer out of order or paired with the wrong
    // id would show.
    input += frame(R"({"type":"req","req_id":")" + std::to_string(i) + R"(","method":"echo","payload":)" +
                   std::to_string(i) + "}");
  }
  Exchange ex = run(input);
  ASSERT_EQ(ex.answers.size(), 5u);
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(ex.answers[i], R"({"type":"reply","req_id":")" + std::to_string(i) + R"(","payload":)" +
                                 std::to_string(i) + "}");
  }
}

TEST(Serve, NothingCarriesOverFromOneRequestToTheNext) {
  // Each request on a connection shows its handler only its own fields,
  // and each answer carries only its own.
  Dispatcher d = testDispatcher();
  // Reports the envelope as the handler sees it. The payload goes in as a string, which is why its
  // quotes appear escaped in the expected answer.
  d.Register("seen", [](const base::Context&, const Envelope& req) -> Result<std::string> {
    return json::EncodeStringMap({{"app_id", req.AppID},
                                  {"error", req.Error},
                                  {"method", req.Method},
                                  {"payload", req.Payload},
                                  {"version", std::to_string(req.ManifestVersion)}});
  });
  // Vouches for bytes that are not compact, which shows that they went out
  // unchecked; the echo after it must be compacted again.
  d.Register("vouched", [](const base::Context&, const Envelope&) -> Result<Reply> {
    return Reply::Compact(R"({ "as" : "written" })");
  });
  // Bytes checked elsewhere go out compacted, unchecked.
  d.Register("checked", [](const base::Context&, const Envelope&) -> Result<Reply> {
    return Reply::Valid(R"({ "checked" : "<" })");
  });
  // The order matters: each exchange could expose what the one before left behind. The first fills
  // the fields with long values and the second omits them, so it must see empty strings and
  // version 0. Later ones put a reply after an error, an error after a payload, an empty echo
  // after both, and an ordinary echo after each specially marked reply.
  const std::pair<std::string, std::string> exchanges[] = {
      {R"({"type":"req","req_id":"a request id past inline size","method":"seen","app_id":"an app id past inline size",)"
       R"("manifest_version":7,"payload":{"k":"a payload past inline size"},"error":"an error past inline size"})",
       R"({"type":"reply","req_id":"a request id past inline size","payload":{"app_id":"an app id past inline size",)"
       R"("error":"an error past inline size","method":"seen","payload":"{\"k\":\"a payload past inline size\"}",)"
       R"("version":"7"}})"},
      {R"({"type":"req","req_id":"2","method":"seen"})",
       R"({"type":"reply","req_id":"2","payload":{"app_id":"","error":"","method":"seen","payload":"","version":"0"}})"},
      {R"({"type":"req","req_id":"3","method":"a method nobody registered"})",
       R"({"type":"err","req_id":"3","error":"method not found: a method nobody registered"})"},
      {R"({"type":"req","req_id":"4","method":"echo","payload":[1]})", R"({"type":"reply","req_id":"4","payload":[1]})"},
      {R"({"type":"req","req_id":"5","method":"fail"})", R"({"type":"err","req_id":"5","error":"boom"})"},
      {R"({"type":"req","req_id":"6","method":"echo"})", R"({"type":"reply","req_id":"6"})"},
      {R"({"type":"req","req_id":"7","method":"vouched"})",
       R"({"type":"reply","req_id":"7","payload":{ "as" : "written" }})"},
      {R"({"type":"req","req_id":"8","method":"echo","payload":{ "x" : 1 }})",
       R"({"type":"reply","req_id":"8","payload":{"x":1}})"},
      {R"({"type":"req","req_id":"9","method":"checked"})",
       R"({"type":"reply","req_id":"9","payload":{"checked":"\u003c"}})"},
      {R"({"type":"req","req_id":"10","method":"echo","payload":{ "y" : 2 }})",
       R"({"type":"reply","req_id":"10","payload":{"y":2}})"},
  };
  std::string input;
  std::vector<std::string> want;
  for (const auto& [request, answer] : exchanges) {
    input += frame(request);
    want.push_back(answer);
  }
  base::MemoryStream conn(input);
  ASSERT_TRUE(Serve(base::Context::Background(), conn, d));
  // Comparing the whole lists checks the number and order of the answers along with their text.
  EXPECT_EQ(bodies(conn.output()), want);
}

// Hands out its input at most `chunk` bytes per Read, as a socket may.
class ChunkStream : public base::Stream {
 public:
  ChunkStream(std::string input, size_t chunk) : in_(std::move(input)), chunk_(chunk) {}
  // Asking for more than chunk_ bytes yields a short read, so the caller has to keep reading until
  // a header or body is complete. Writes are passed on uncut.
  Result<size_t> Read(char* buf, size_t n) override { return in_.Read(buf, std::min(n, chunk_)); }
  Status Write(std::string_view data) override { return out_.Write(data); }
  std::string& output() { return out_.data(); }

 private:
  base::StringReader in_;
  base::StringWriter out_;
  size_t chunk_;
};

TEST(Serve, RequestsOfAnySizeArriveWholeHoweverTheStreamCutsThem) {
  // Frames around the size that the loop reads at once, and far beyond it,
  // one after another on one stream.
  std::string input;
  std::vector<std::string> want;
  // The sizes count the letters in the payload; quotes, envelope and header add 60 bytes, so 4000
  // gives a frame of 4060 bytes and 4096 one of 4156. The small one at the end checks that a short
  // frame is still read correctly after a very large one.
  for (size_t size : {1, 4000, 4095, 4096, 4097, 9000, 100000, 3}) {
    std::string payload = "\"" + std::string(size, 'p') + "\"";
    input += frame(R"({"type":"req","req_id":"r","method":"echo","payload":)" + payload + "}");
    want.push_back(R"({"type":"reply","req_id":"r","payload":)" + payload + "}");
  }
  // With a chunk of 1 even the four-byte header arrives in pieces. The last chunk is larger than
  // the whole input of about 126,000 bytes, so there the stream imposes no cut of its own.
  for (size_t chunk : {1, 7, 4096, 5000, 1 << 20}) {
    SCOPED_TRACE(chunk);
    ChunkStream conn(input, chunk);
    Dispatcher d = testDispatcher();
    Status st = Serve(base::Context::Background(), conn, d);
    EXPECT_TRUE(st);
    EXPECT_EQ(bodies(conn.output()), want);
  }
}

TEST(Serve, UnsendableAnswerBecomesAnErrorAndTheConnectionGoesOn) {
  Exchange ex = run(frame(R"({"type":"req","req_id":"1","method":"huge"})") +
                    frame(R"({"type":"req","req_id":"2","method":"bad-json"})") +
                    frame(R"({"type":"req","req_id":"3","method":"echo","payload":true})"));
  EXPECT_TRUE(ex.status);
  ASSERT_EQ(ex.answers.size(), 3u);
  EXPECT_EQ(ex.answers[0], R"({"type":"err","req_id":"1","error":"ipc: frame exceeds max size"})");
  // Only the start is compared, because the rest is the JSON encoder's own wording.
  EXPECT_TRUE(ex.answers[1].starts_with(R"({"type":"err","req_id":"2","error":"ipc: marshal envelope: )"))
      << ex.answers[1];
  EXPECT_EQ(ex.answers[2], R"({"type":"reply","req_id":"3","payload":true})");
}

// An error text too long for a frame is cut to fit, escapes included,
// after a whole UTF-8 sequence, and says how much was left out; a text
// just short enough goes whole.
TEST(Serve, AnErrorTooLongForAFrameIsCutToFit) {
  const std::string euro = "\xe2\x82\xac";  // three bytes, written as they are
  // Each text is too long for a different reason. The 300000 '<' characters grow to 1,800,000
  // bytes when each is written as a six-byte escape, the euro signs take 1,200,000 bytes as they
  // are, and the invalid bytes triple to 1,500,000 when replaced.
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"escaped bytes", std::string(300000, '<')},
      {"three-byte runes", [&] {
         std::string t;
         for (int i = 0; i < 400000; ++i) t += euro;
         return t;
       }()},
      {"invalid bytes, each written as U+FFFD", std::string(500000, '\xff')},
      {"plain bytes", std::string(2 << 20, 'a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dispatcher d = NewDispatcher();
    d.Register("long", [&](const base::Context&, const Envelope&) -> Result<std::string> { return base::Fail(c.text); });
    base::MemoryStream conn(frame(R"({"type":"req","req_id":"1","method":"long"})"));
    ASSERT_TRUE(Serve(base::Context::Background(), conn, d));
    auto answers = bodies(conn.output());
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_LE(answers[0].size(), MaxFrameSize);
    // The cut must also not be wasteful: at most 15 bytes of the frame may stay unused.
    EXPECT_GT(answers[0].size(), MaxFrameSize - 16);
    auto env = DecodeEnvelope(answers[0]);
    ASSERT_TRUE(env) << env.error().text();
    // The mark ends the text, so searching from the back finds it; what stands before it is the
    // part that was kept.
    auto mark = env->Error.rfind(" [cut: ");
    ASSERT_NE(mark, std::string::npos);
    std::string kept = env->Error.substr(0, mark);
    if (c.text[0] == '\xff') {
      // What was sent is the replacement rune; the count is of the text's bytes.
      EXPECT_EQ(kept.size() % 3, 0u);
      // Each invalid byte became one three-byte rune, so the kept size is divided by three to get
      // bytes of the text. If 300 bytes were kept, they stand for 100, and the mark must report
      // 499900.
      EXPECT_EQ(env->Error.substr(mark), " [cut: " + std::to_string(c.text.size() - kept.size() / 3) + " more bytes]");
    } else {
      EXPECT_EQ(kept, c.text.substr(0, kept.size()));
      if (c.text.starts_with(euro)) {
        EXPECT_EQ(kept.size() % 3, 0u);
      }
      EXPECT_EQ(env->Error.substr(mark), " [cut: " + std::to_string(c.text.size() - kept.size()) + " more bytes]");
    }
  }
  // Just short enough: not cut.
  const std::string fits(MaxFrameSize - 64, 'b');
  Dispatcher d = NewDispatcher();
  d.Register("fits", [&](const base::Context&, const Envelope&) -> Result<std::string> { return base::Fail(fits); });
  base::MemoryStream conn(frame(R"({"type":"req","req_id":"1","method":"fits"})"));
  ASSERT_TRUE(Serve(base::Context::Background(), conn, d));
  auto env = DecodeEnvelope(bodies(conn.output()).at(0));
  ASSERT_TRUE(env);
  EXPECT_EQ(env->Error, fits);
}

TEST(Serve, HowTheLoopEnds) {
  const std::string req = frame(R"({"type":"req","req_id":"1","method":"echo"})");
  // The strings with zero bytes are built with an explicit length, since a plain literal would
  // stop at the first zero. The too-large header announces 1,048,577 bytes with only one small
  // frame behind it; getting the size error rather than an EOF shows that it is refused by its
  // header alone. After a broken frame the valid request behind it is not answered.
  struct Case {
    const char* name;
    std::string input;
    std::string error;  // empty: ends without error
    size_t answers;
  } cases[] = {
      {"clean end between frames", req, "", 1},
      {"end after a complete header", req + std::string("\x00\x00\x00\x05", 4), "", 1},
      {"end inside a header", req + std::string("\x00\x00", 2), "ipc serve: read: unexpected EOF", 1},
      {"end inside a body", req + std::string("\x00\x00\x00\x05{}", 6), "ipc serve: read: ipc: read body: unexpected EOF", 1},
      {"zero length", std::string(4, '\0') + req, "ipc serve: read: ipc: zero-length frame", 0},
      {"too large", std::string("\x00\x10\x00\x01", 4) + req, "ipc serve: read: ipc: frame exceeds max size", 0},
      {"undecodable", frame("[]") + req, "ipc serve: read: ipc: unmarshal envelope: cannot decode array into record", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange ex = run(c.input);
    EXPECT_EQ(ex.answers.size(), c.answers);
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(ex.status) << ex.status.error().text();
    } else {
      ASSERT_FALSE(ex.status);
      EXPECT_EQ(ex.status.error().text(), c.error);
    }
  }
}

TEST(Serve, CancelledContextEndsTheLoopBeforeReading) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  Exchange ex = run(frame(R"({"type":"req","req_id":"1","method":"echo"})"), ctx);
  EXPECT_TRUE(ex.answers.empty());
  ASSERT_FALSE(ex.status);
  EXPECT_TRUE(ex.status.error().same(base::kCanceled));
  EXPECT_EQ(ex.status.error().text(), "context canceled");
}

TEST(Serve, RequestArrivingAfterCancellationIsStillAnswered) {
  // Cancellation is noticed between frames only: the handler that cancels
  // stands in for a signal arriving while the loop waits.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Dispatcher d = NewDispatcher();
  bool sawCancelled = false;
  d.Register("cancel", [&, cancel = cancel](const base::Context& c, const Envelope&) -> Result<std::string> {
    cancel();
    sawCancelled = c.Done();
    return std::string("1");
  });
  base::MemoryStream conn(frame(R"({"type":"req","req_id":"1","method":"cancel"})") +
                          frame(R"({"type":"req","req_id":"2","method":"cancel"})"));
  Status st = Serve(ctx, conn, d);
  EXPECT_TRUE(sawCancelled);
  EXPECT_EQ(bodies(conn.output()).size(), 1u);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "context canceled");
}

TEST(Dispatcher, LaterRegistrationWins) {
  Dispatcher d = NewDispatcher();
  d.Register("m", [](const base::Context&, const Envelope&) -> Result<std::string> { return std::string("1"); });
  d.Register("m", [](const base::Context&, const Envelope&) -> Result<std::string> { return std::string("2"); });
  Envelope answer = dispatchOne(base::Context::Background(), d, Envelope{.Type = "req", .ReqID = "r", .Method = "m"});
  EXPECT_EQ(answer.Payload, "2");
  EXPECT_EQ(answer.Type, "reply");
  EXPECT_TRUE(answer.Method.empty());
}

}  // namespace
}  // namespace vetra::ipc

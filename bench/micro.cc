// Hot paths of a request, with Google Benchmark: the frame codec, envelope
// decoding and encoding, compaction of raw JSON values, the forwarder's
// payload split (objectFields, fillPath) and the auth header's expansion.
// Bytes per second count the input bytes of one operation.
#include <benchmark/benchmark.h>

#include <cstring>

#include "cmd/vetra-app/config.h"
#include "cmd/vetra-app/forward.h"
#include "cmd/vetra-app/help.h"
#include "internal/base/io.h"
#include "internal/base/json.h"
#include "pkg/ipc/frame_codec.h"

namespace {

using namespace vetra;

// A reader over fixed bytes that can start again without a copy.
class ViewReader : public base::Reader {
 public:
  explicit ViewReader(std::string_view data) : data_(data) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  void rewind() { pos_ = 0; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

const std::string& helpDocument() {
  static const std::string doc = app::encodeHelpDoc(app::newHelpDoc("1.0.0", "https://api.vetra.example/v3"));
  return doc;
}

ipc::Envelope smallRequest() {
  ipc::Envelope e;
  e.Type = "req";
  e.ReqID = "7f3a9c2e-0001";
  e.Method = "vetra.get_decision";
  e.AppID = "vetra";
  e.ManifestVersion = 3;
  e.Payload = R"({"session_id":"ses_01HZX3K9Q2","include_images":false,"limit":20})";
  return e;
}

// vetra.help's answer as the app sends it: its handler marks the document
// compact (kHelpForm).
ipc::Envelope helpReply() {
  ipc::Envelope e;
  e.Type = "reply";
  e.ReqID = "7f3a9c2e-0002";
  e.Payload = helpDocument();
  return e;
}
constexpr ipc::PayloadForm kHelpForm = ipc::PayloadForm::kCompact;
constexpr ipc::PayloadForm kUnchecked = ipc::PayloadForm::kUnchecked;

std::string encoded(const ipc::Envelope& e) { return *ipc::EncodeEnvelope(e); }

std::string framed(const ipc::Envelope& e) {
  base::StringWriter w;
  // A frame that could not be written reads back as a failure, which
  // BM_ReadFrame reports.
  (void)ipc::WriteFrame(w, e);
  return w.data();
}

// A frame as the server writes it: the envelope encoded with what is known
// of its payload, then written.
void BM_WriteFrame(benchmark::State& state, const ipc::Envelope& env, ipc::PayloadForm form) {
  base::StringWriter w;
  size_t bytes = 0;
  for (auto _ : state) {
    w.data().clear();
    auto body = ipc::EncodeEnvelope(env, form);
    if (!body || !ipc::WriteEncodedFrame(w, *body)) state.SkipWithError("write failed");
    bytes += w.data().size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK_CAPTURE(BM_WriteFrame, small_request, smallRequest(), kUnchecked);
BENCHMARK_CAPTURE(BM_WriteFrame, help_reply, helpReply(), kHelpForm);

void BM_ReadFrame(benchmark::State& state, const ipc::Envelope& env) {
  const std::string bytes = framed(env);
  ViewReader r(bytes);
  for (auto _ : state) {
    r.rewind();
    auto got = ipc::ReadFrame(r);
    if (!got) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK_CAPTURE(BM_ReadFrame, small_request, smallRequest());
BENCHMARK_CAPTURE(BM_ReadFrame, help_reply, helpReply());

void BM_EncodeEnvelope(benchmark::State& state, const ipc::Envelope& env, ipc::PayloadForm form) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto body = ipc::EncodeEnvelope(env, form);
    bytes += body->size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK_CAPTURE(BM_EncodeEnvelope, small_request, smallRequest(), kUnchecked);
BENCHMARK_CAPTURE(BM_EncodeEnvelope, help_reply, helpReply(), kHelpForm);

// Two large payloads in turn, marked neither compact nor valid: the cost
// of checking and compacting a large payload from elsewhere. (A backend's
// answer, checked by the client already, is compacted only.)
void BM_EncodeEnvelope_alternating_large(benchmark::State& state) {
  ipc::Envelope a = helpReply(), b = helpReply();
  b.Payload = app::encodeHelpDoc(app::newHelpDoc("2.0.0", "https://api.vetra.example/v3"));
  size_t bytes = 0;
  bool first = true;
  for (auto _ : state) {
    auto body = ipc::EncodeEnvelope(first ? a : b);
    first = !first;
    bytes += body->size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeEnvelope_alternating_large);

void BM_DecodeEnvelope(benchmark::State& state, const ipc::Envelope& env) {
  const std::string body = encoded(env);
  for (auto _ : state) {
    auto got = ipc::DecodeEnvelope(body);
    if (!got) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK_CAPTURE(BM_DecodeEnvelope, small_request, smallRequest());
BENCHMARK_CAPTURE(BM_DecodeEnvelope, help_reply, helpReply());

// Compaction of a raw value: an already compact one (the common case of a
// backend answer passed on) and an indented one.
void BM_Compact(benchmark::State& state, bool indented) {
  const std::string raw = indented ? json::Indent(helpDocument()) : helpDocument();
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (!json::AppendCompact(out, raw)) state.SkipWithError("compact failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}
BENCHMARK_CAPTURE(BM_Compact, help_compact, false);
BENCHMARK_CAPTURE(BM_Compact, help_indented, true);

const std::string kPayload =
    R"({"session_id":"ses_01HZX3K9Q2","workflow_id":"wf_42","vendor_data":"customer-1234",)"
    R"("callback":"https://example.com/hook?x=1","metadata":{"plan":"gold","tags":["a","b"]},"limit":20})";

void BM_objectFields(benchmark::State& state) {
  for (auto _ : state) {
    auto fields = app::objectFields(kPayload);
    if (!fields) state.SkipWithError("objectFields failed");
    benchmark::DoNotOptimize(fields);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload.size()));
}
BENCHMARK(BM_objectFields);

// fillPath takes the path parameters out of the map, so each iteration works
// on a fresh copy: the figure includes copying the field map.
void BM_fillPath(benchmark::State& state) {
  const app::FieldMap fields = *app::objectFields(kPayload);
  const std::string tmpl = "/workflows/{workflow_id}/sessions/{session_id}/decision/";
  const std::vector<std::string> params = {"workflow_id", "session_id"};
  for (auto _ : state) {
    app::FieldMap f = fields;
    auto path = app::fillPath(tmpl, params, {}, f);
    if (!path) state.SkipWithError("fillPath failed");
    benchmark::DoNotOptimize(path);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * tmpl.size()));
}
BENCHMARK(BM_fillPath);

void BM_expandSecrets(benchmark::State& state, std::string text) {
  const app::StringMap secrets = {{"VETRA_ACCOUNT_EMAIL", "bench@example.com"},
                                  {"VETRA_API_KEY", "vk_live_0123456789abcdef0123456789abcdef"}};
  for (auto _ : state) {
    auto out = app::expandSecrets(text, secrets);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(BM_expandSecrets, api_key, std::string("${VETRA_API_KEY}"));
BENCHMARK_CAPTURE(BM_expandSecrets, long_template,
                  std::string("Bearer ${VETRA_API_KEY}; account=${VETRA_ACCOUNT_EMAIL}; region=eu-west-1; "
                              "client=vetra-app/1.0 (linux; x86_64) ${UNSET_NAME}"));

}  // namespace

BENCHMARK_MAIN();

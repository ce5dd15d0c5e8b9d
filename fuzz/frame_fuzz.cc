// Reads frames from arbitrary bytes, as a connection's request loop does,
// delivered in chunks of varying size (the first input byte picks them) so
// that short reads are exercised. Every frame read must encode again and
// read back to the same envelope; the first error ends the stream, as it
// ends a connection.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/base/io.h"
#include "pkg/ipc/frame.h"

namespace {

using vetra::base::Result;

// Hands out at most `chunk` bytes per read, then the end of input.
class ChunkReader : public vetra::base::Reader {
 public:
  ChunkReader(std::string_view data, size_t chunk) : data_(data), chunk_(chunk) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ == data_.size()) return std::unexpected(vetra::base::kEOF);
    size_t k = std::min({n, chunk_, data_.size() - pos_});
    data_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }

 private:
  std::string_view data_;
  size_t chunk_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = data[0] % 7 + 1;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  ChunkReader r(input, chunk);
  for (;;) {
    auto env = vetra::ipc::ReadFrame(r);
    if (!env) break;
    vetra::base::StringWriter w;
    auto st = vetra::ipc::WriteFrame(w, *env);
    if (!st) {
      // Escaping can make the body longer than the frame it came in.
      FUZZ_CHECK(vetra::base::Is(st.error(), vetra::ipc::ErrFrameTooLarge));
      continue;
    }
    vetra::base::StringReader back(w.data());
    auto again = vetra::ipc::ReadFrame(back);
    FUZZ_CHECK(again.has_value());
    vetra::base::StringWriter w2;
    FUZZ_CHECK(vetra::ipc::WriteFrame(w2, *again).has_value());
    // Writing is a fixed point after one round: invalid UTF-8 has become
    // U+FFFD and the payload is compact.
    FUZZ_CHECK(w.data() == w2.data());
  }
  return 0;
}

// One connection of the app as the daemon would drive it, with arbitrary
// bytes: the request loop (Serve) over an in-memory stream and a
// dispatcher holding all 40 real handlers. The backend and the broker are
// addresses on the loopback interface where nothing listens, so cloud
// methods and signup answer with their connection errors.
//
// Whatever the bytes, the loop must end (at the end of input, or with an
// error at the first frame that cannot be read), and what it wrote must be
// one well-formed answer frame per request frame before that point, in
// order, each carrying its request's id.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/vetra-app/config.h"
#include "cmd/vetra-app/routes.h"
#include "fuzz/check.h"
#include "internal/backend/client.h"
#include "internal/backend/curl_global.h"
#include "internal/backend/signer.h"
#include "internal/base/context.h"
#include "internal/base/io.h"
#include "pkg/ipc/frame_codec.h"
#include "pkg/ipc/server.h"

namespace {

namespace ipc = vetra::ipc;
namespace base = vetra::base;

ipc::Dispatcher* gDispatcher;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                        "VETRA_API_KEY", "VETRA_BACKEND_URL", "APP"})
    unsetenv(v);
  setenv("VETRA_BROKER_URL", "http://127.0.0.1:1/vetra/signup", 1);
  FUZZ_CHECK(vetra::backend::InitCurl().has_value());

  char dir[] = "/tmp/vetra-fuzz-XXXXXX";
  if (!mkdtemp(dir)) std::abort();
  static std::string appDir = dir;
  const std::string manifest = appDir + "/manifest.json";
  auto signer = vetra::backend::NewSigner(appDir + "/identity.json");
  FUZZ_CHECK(signer.has_value());
  auto client = vetra::backend::New({.BaseURL = "http://127.0.0.1:1/v3",
                                     .HeaderFunc = [manifest] { return vetra::app::resolveHeaders(manifest); }});
  FUZZ_CHECK(client.has_value());
  gDispatcher = new ipc::Dispatcher(ipc::NewDispatcher());
  vetra::app::registerHandlers(*gDispatcher, *client, "1.0.0", "http://127.0.0.1:1/v3", manifest, *signer);
  FUZZ_CHECK(gDispatcher->handlers.size() == 40);
  std::atexit([] {
    unlink((appDir + "/identity.json").c_str());
    rmdir(appDir.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);

  // The request ids that must be answered: those of the "req" frames up to
  // the first frame that cannot be read.
  std::vector<std::string> ids;
  bool cleanEnd = false;
  {
    base::StringReader r(input);
    for (;;) {
      auto env = ipc::ReadFrame(r);
      if (!env) {
        // Between frames, or after a header with no body byte at all.
        cleanEnd = base::Is(env.error(), base::kEOF);
        break;
      }
      if (env->Type == ipc::TypeReq) ids.push_back(env->ReqID);
    }
  }

  base::MemoryStream conn(input);
  auto st = ipc::Serve(base::Context::Background(), conn, *gDispatcher);
  FUZZ_CHECK(st.has_value() == cleanEnd);
  if (!st) FUZZ_CHECK(st.error().text().starts_with("ipc serve: read: "));

  base::StringReader answers(conn.output());
  for (const auto& id : ids) {
    auto env = ipc::ReadFrame(answers);
    FUZZ_CHECK(env.has_value());
    FUZZ_CHECK(env->Type == ipc::TypeReply || env->Type == ipc::TypeErr);
    FUZZ_CHECK(env->Type == ipc::TypeReply ? env->Error.empty() : !env->Error.empty());
    // Ids travel as they came, unless invalid UTF-8 had to be replaced.
    auto back = ipc::EncodeEnvelope({.Type = "x", .ReqID = id});
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(env->ReqID == ipc::DecodeEnvelope(*back)->ReqID);
  }
  auto more = ipc::ReadFrame(answers);
  FUZZ_CHECK(!more.has_value() && base::Is(more.error(), base::kEOF));
  return 0;
}

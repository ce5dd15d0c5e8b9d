// vetra.signup: a signed request to the platform broker, which mints the
// service account and answers with its API key, cached in secrets.json.

#include <cstdlib>
#include <memory>

#include "cmd/vetra-app/build_config.h"
#include "cmd/vetra-app/secrets_file.h"
#include "cmd/vetra-app/signup.h"
#include "internal/backend/transport.h"
#include "internal/base/context.h"
#include "internal/base/fs.h"
#include "internal/base/json.h"
#include "internal/base/quote.h"
#include "internal/base/scope_exit.h"
#include "internal/base/url.h"

namespace vetra::app {

using base::Result;

namespace {

using base::Error;
using base::Fail;
using base::FailWrap;

constexpr size_t kMaxAnswer = 1 << 20;  // bytes of the broker's answer that are read

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Sends the signed request through the transport, bounded by ctx's
// deadline. The broker mints an account for each request it processes,
// and the transport sends a POST once. Redirects are not followed: the
// signature headers would go wherever a Location names, and whoever
// receives them can replay them to the broker within the timestamp window
// and obtain the account's key; a redirect is reported like any other
// unexpected status. Errors name the method, the URL and the reason, as in
// `Post "https://host/vetra/signup": context deadline exceeded`. An error
// after the answer's headers have arrived ends the body early but is not
// reported: what was read is the answer.
Result<backend::HttpResponse> postBroker(backend::Transport& http, const base::Context& ctx, const base::Url& u,
                                         const std::string& url, backend::HeaderSet headers, std::string body) {
  backend::HttpRequest req;
  req.ctx = ctx;
  req.method = "POST";
  req.url = url;
  req.parsed = u;
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.followRedirects = false;
  req.bodyLimit = kMaxAnswer;
  auto answer = http.Do(req);
  if (!answer) return FailWrap(answer.error(), "Post " + base::Quote(url));
  return answer;
}

// A value of the broker's answer that may be stored: secrets.json's values
// are put into the auth header template, whose expansion also expands
// references inside inserted values, so a "${NAME}" from the broker would
// send this process's environment variable NAME to the service. Control
// characters and white space have no place in a key or an address, and in
// a header line they would end it.
base::Status usableAnswerValue(std::string_view member, std::string_view value) {
  auto refuse = [&](std::string_view what) {
    return Fail("signup: broker returned an unusable " + std::string(member) + ": it holds " + std::string(what));
  };
  if (value.find("${") != std::string_view::npos) return refuse("\"${\"");
  for (unsigned char c : value) {
    if (c == ' ' || (c >= '\t' && c <= '\r')) return refuse("white space");
    if (c < 0x20 || c == 0x7f) return refuse("a control character");
  }
  return {};
}

}  // namespace

std::string brokerURL() {
  std::string v = env("VETRA_BROKER_URL");
  return v.empty() ? std::string(kDefaultBrokerURL) : v;
}

ipc::Handler brokerSignupHandler(brokerSignupConfig bc, backend::Signer signer, std::string manifestPath,
                                 std::chrono::nanoseconds timeout, std::shared_ptr<backend::Transport> http) {
  return [bc = std::move(bc), signer = std::move(signer), manifestPath = std::move(manifestPath), timeout,
          http = std::move(http)](
             const base::Context& ctx, const ipc::Envelope&) -> Result<std::string> {
    std::string dir = signupAppDir(manifestPath);
    if (dir.empty()) return Fail("signup: cannot locate the app directory to cache the key");
    const std::string secretsPath = base::Join(dir, "secrets.json");

    // A file that cannot be read now may well hold a key: the broker is
    // not asked for another account.
    auto read = ReadSecrets(secretsPath);
    if (!read) return FailWrap(read.error(), "signup");
    static const StringMap kNone;
    const StringMap& cached = *read ? (*read)->text : kNone;
    if (auto it = cached.find(bc.secretKey); it != cached.end() && !it->second.empty()) {
      auto email = cached.find(bc.emailKey);
      return signupResult({
          {"already", "true"},
          {"email", json::Quote(email == cached.end() ? "" : email->second)},
          {"key_field", json::Quote(bc.secretKey)},
          {"message", json::Quote("already signed up; the cached key is used on every call")},
          {"ok", "true"},
      });
    }

    auto [dctx, release] = base::WithTimeout(ctx, timeout);
    base::ScopeExit releaser([&] { release(); });

    auto u = base::ParseUrl(bc.brokerURL);
    if (!u) return FailWrap(u.error(), "signup: bad broker url");

    static constexpr std::string_view kBody = "{}";
    backend::HeaderSet headers;
    headers.Set("Content-Type", "application/json");
    headers.Set("Accept", "application/json");
    for (auto& [name, value] : signer("POST", u->path, kBody)) headers.Set(name, std::move(value));

    auto answer = postBroker(*http, dctx, *u, bc.brokerURL, std::move(headers), std::string(kBody));
    if (!answer) return FailWrap(answer.error(), "signup: broker");
    if (answer->status != 200 && answer->status != 201)
      return Fail("signup: broker HTTP " + std::to_string(answer->status) + ": " + signupSnippet(answer->body));

    std::string email, apiKey;
    const json::Field fields[] = {json::StringField("email", &email), json::StringField("api_key", &apiKey)};
    if (!json::DecodeRecord(answer->body, fields) || apiKey.empty())
      return Fail("signup: broker returned no api_key");
    if (auto st = usableAnswerValue("api_key", apiKey); !st) return std::unexpected(st.error());
    if (auto st = usableAnswerValue("email", email); !st) return std::unexpected(st.error());

    std::map<std::string, std::string> add = {{bc.secretKey, apiKey}};
    if (!bc.emailKey.empty()) add[bc.emailKey] = email;
    if (auto st = RewriteSecrets(secretsPath, add); !st) return FailWrap(st.error(), "signup: cache key");

    return signupResult({
        {"api_key", json::Quote("saved")},
        {"email", json::Quote(email)},
        {"key_field", json::Quote(bc.secretKey)},
        {"message", json::Quote("account minted by the broker; key cached to secrets.json and used on every call")},
        {"ok", "true"},
    });
  };
}

}  // namespace vetra::app

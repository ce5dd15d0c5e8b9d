// What vetra-app tells its operator beyond its fixed lines: the
// configuration in effect at start, warnings about files and settings that
// cannot be used, and, when VETRA_LOG_CALLS=1, one line per request. All of
// it goes through base::Log. No line ever holds an API key, a header value
// or a body.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/vetra-app/forward.h"
#include "internal/base/error.h"
#include "internal/base/mutex.h"
#include "pkg/ipc/server.h"

namespace vetra::app {

// Lets through at most one warning per key within each interval. Safe for
// use from several threads at once.
class WarnLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WarnLimiter(std::function<Clock::time_point()> now = Clock::now,
                       Clock::duration interval = std::chrono::minutes(1));

  // True, and counted, when no warning about key was let through in the
  // last interval.
  bool allow(const std::string& key);

 private:
  std::function<Clock::time_point()> now_;
  Clock::duration interval_;
  base::Mutex mu_;
  std::map<std::string, Clock::time_point> last_ GUARDED_BY(mu_);
};

// Logs "vetra-app: warning: ignoring LABEL: CAUSE" about the file at path,
// at most once a minute for each path (process-wide).
void warnUnusableFile(std::string_view label, const std::string& path, const base::Error& cause);

// The warning line for a backend base URL that no call can reach: one that
// does not parse, has a scheme other than http or https, or has no host;
// nullopt for a usable one.
std::optional<std::string> backendURLWarning(const std::string& url);

// The URL with the password of its user information replaced by "xxxxx",
// for showing it in the log; unchanged when it has none or does not parse.
std::string redactURL(const std::string& url);

// The configuration in effect, as the start-up line shows it.
struct StartupInfo {
  std::string version;      // the program's version (base::Version)
  std::string appDir;       // "" when the app has no directory
  std::string backendURL;
  std::string backendFrom;  // "environment", "config.json" or "build default"
  std::string brokerURL;
  std::string brokerFrom;   // "environment" or "build default"
  std::string keyFrom;      // "environment", "secrets.json" or "" (none yet)
};

// "vetra-app: version V, app dir D, backend URL from S, broker URL from S,
// API key from S" (or "no app dir", "no API key yet"). URLs are shown with
// their password redacted; texts that hold blanks, quotes or control
// characters are quoted.
std::string startupLine(const StartupInfo& info);

// Whether the environment asks for the call log (VETRA_LOG_CALLS=1). Read
// once at start: a handler is wrapped for the log or it is not, so the log
// costs nothing when it is off.
bool callLogEnabled();

// One request as the call log shows it.
struct CallRecord {
  uint64_t conn = 0;  // the number of the connection it came on (connectionNumber)
  std::string_view method;
  std::string_view reqID;
  const CloudCall* cloud = nullptr;  // for cloud methods
  bool ok = false;                   // a reply, not an error
  size_t size = 0;                   // bytes of the reply's payload or of the error text
  std::chrono::nanoseconds took{0};
};

// "vetra-app: call conn=C method=M req_id=R [http_method=GET path=P
// status=N|none] answer=reply|err size=N duration=1.234ms"; the HTTP fields
// only when a request went to the backend.
std::string callLine(const CallRecord& r);

// h, logging one call line after each request it answers, with the number
// of the connection the calling thread serves.
ipc::Handler logCalls(ipc::Handler h);
ipc::Handler logCalls(ReportingHandler h);

}  // namespace vetra::app

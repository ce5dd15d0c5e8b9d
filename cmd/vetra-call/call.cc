/*
 * Does the client's half of one request over a Unix stream socket, and the text work around it.
 * Dial hands its caller a connected descriptor; Call writes one envelope there and reads frames
 * through a DeadlineStream until the matching answer comes. PayloadProblem and Pretty scan bytes
 * without checking them, so their input must already be valid JSON. ExplainDial and NearestMethods
 * turn a failed connect or a misspelt method name into a hint for the user.
 */
#include "cmd/vetra-call/call.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/io.h"
#include "internal/base/json.h"
#include "internal/base/quote.h"
#include "internal/base/utf8.h"

namespace vetra::call {
namespace {

// An FdStream whose reads wait for data no longer than the deadline.
class DeadlineStream : public base::Stream {
 public:
  DeadlineStream(int fd, std::optional<Deadline> deadline) : fd_(fd), inner_(fd), deadline_(deadline) {}

  base::Result<size_t> Read(char* buf, size_t n) override {
    if (deadline_) {
      for (;;) {
        // Rounding up keeps a remainder below one millisecond at 1; cut down to 0 it would end the
        // wait early. The time left is measured again on each pass, so an interrupted poll does
        // not stretch the deadline.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) return base::Fail(kNoAnswerInTime);
        pollfd p{fd_, POLLIN, 0};
        // The cap keeps a long remainder within poll's int of milliseconds. After 60 idle seconds
        // poll returns 0 and the loop looks at the clock again.
        int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
        if (ready > 0) break;
        if (ready < 0 && errno != EINTR) return base::Fail(base::Errno(errno, "poll"));
      }
    }
    return inner_.Read(buf, n);
  }
  base::Status Write(std::string_view data) override { return inner_.Write(data); }

 private:
  int fd_;
  base::FdStream inner_;
  // One fixed moment, not a span for each read, so a frame read in several pieces shares a single
  // limit.
  std::optional<Deadline> deadline_;
};

std::string_view withoutPrefix(std::string_view name) {
  if (name.starts_with("vetra.")) name.remove_prefix(6);
  return name;
}

// Edits (insert, delete, replace, swap of neighbours) that turn a into b.
size_t distance(std::string_view a, std::string_view b) {
  // d[i][j] is the number of edits from the first i characters of a to the first j of b; the extra
  // row and column stand for the empty prefix.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); i++) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); j++) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    for (size_t j = 1; j <= b.size(); j++) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Swapped neighbours cost one edit instead of two. For "hlep" and "help", at i = 3 and j = 3
      // the pairs "le" and "el" cross, so the result is d[1][1] + 1 = 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The value of the four hex digits at s, or -1.
int32_t hex4(std::string_view s) {
  if (s.size() < 4) return -1;
  int32_t v = 0;
  for (char c : s.substr(0, 4)) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// Writes exactly four digits, so unit must fit in 16 bits; higher bits would be masked away.
void appendEscape(std::string& out, char32_t unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(unit >> shift) & 0xf]);
}

// Appends code point r of a string as Pretty writes it.
void appendForReader(std::string& out, char32_t r) {
  // These cases come before the IsPrint test because a quote or backslash prints, yet left bare it
  // would break the JSON.
  switch (r) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
  }
  if (base::IsPrint(r)) {
    base::AppendRune(out, static_cast<int32_t>(r));
  } else if (r > 0xFFFF) {
    // One escape holds 16 bits, so larger code points become a surrogate pair. For 0xE0001 the
    // remainder is 0xD0001: its upper bits 0x340 give 0xDB40, its low ten bits 1 give 0xDC01.
    appendEscape(out, 0xD800 + ((r - 0x10000) >> 10));
    appendEscape(out, 0xDC00 + ((r - 0x10000) & 0x3FF));
  } else {
    appendEscape(out, r);
  }
}

// Appends the JSON string token at the start of s (valid JSON) as Pretty
// writes it; returns its length in s.
size_t appendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 1;
  // No bounds check is needed because valid JSON closes the string, and an escaped quote is
  // consumed together with its backslash.
  while (s[i] != '"') {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t size = 1;
      int32_t r = base::DecodeRune(reinterpret_cast<const unsigned char*>(s.data() + i), s.size() - i, &size);
      if (r < 0) {
        appendEscape(out, base::kRuneError);
      } else {
        appendForReader(out, static_cast<char32_t>(r));
      }
      i += size;
    } else if (c != '\\') {
      appendForReader(out, c);
      i++;
    } else if (s[i + 1] != 'u') {
      // The two tables run in parallel: "n" is at index 5 of kLetters, and index 5 of kShort is
      // the newline it stands for.
      static constexpr std::string_view kShort = "\"\\/\b\f\n\r\t", kLetters = "\"\\/bfnrt";
      appendForReader(out, static_cast<unsigned char>(kShort[kLetters.find(s[i + 1])]));
      i += 2;
    } else {
      int32_t unit = hex4(s.substr(i + 2));
      size_t used = 6;
      char32_t r = static_cast<char32_t>(unit);
      bool lone = unit >= 0xD800 && unit <= 0xDFFF;
      if (unit >= 0xD800 && unit <= 0xDBFF && s.substr(i + 6, 2) == "\\u") {
        // substr(i + 8) is in range because the comparison above found two characters at i + 6.
        int32_t low = hex4(s.substr(i + 8));
        if (low >= 0xDC00 && low <= 0xDFFF) {
          // d83d and de00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and both escapes, 12
          // characters, are used up.
          r = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
          used = 12;
          lone = false;
        }
      }
      if (lone) {
        out.append(s.substr(i, 6));
      } else {
        appendForReader(out, r);
      }
      i += used;
    }
  }
  out.push_back('"');
  return i + 1;
}

}  // namespace

const base::Error kNoAnswerInTime("no answer in time");

std::optional<std::string> PayloadProblem(std::string_view valid) {
  // In valid JSON the first character after whitespace settles the kind of value; what the tests
  // below leave over, a digit or a minus sign, starts a number.
  size_t at = valid.find_first_not_of(" \t\r\n");
  char first = at == std::string_view::npos ? '\0' : valid[at];
  const char* kind = first == '{' || first == 'n' ? nullptr
                     : first == '['               ? "an array"
                     : first == '"'               ? "a string"
                     : first == 't' || first == 'f' ? "a boolean"
                                                    : "a number";
  if (!kind) return std::nullopt;
  return std::string("payload must be a JSON object or null, not ") + kind;
}

std::string Pretty(std::string_view valid) {
  std::string readable;
  readable.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    // A quote met here opens a string, since appendString consumes the whole token up to its
    // closing quote.
    if (valid[i] == '"') {
      i += appendString(readable, valid.substr(i));
    } else {
      readable.push_back(valid[i++]);
    }
  }
  return json::Indent(readable);
}

base::Result<int> Dial(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path as long as the array is refused too: the zeroed addr must keep one byte for the
  // terminating null.
  if (path.size() >= sizeof addr.sun_path) return base::FailWrap(base::Errno(ENAMETOOLONG), "connect " + path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Closes the socket on the error return below; on success release passes it to the caller, who
  // must close it.
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(base::Errno(errno, "socket"));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::FailWrap(base::Errno(errno), "connect " + path);
  }
  return fd.release();
}

std::string ExplainDial(const std::string& path, const base::Error& err) {
  struct stat st {};
  int code = base::ErrnoOf(err);
  if (code == ENOENT) return "no socket at " + path + "; is vetra-app running with --socket " + path + "?";
  // The file's type is looked at before ECONNREFUSED, because Linux gives that same code for a
  // directory or a plain file.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return path + " is a directory, not vetra-app's socket";
    if (!S_ISSOCK(st.st_mode)) return path + " is not a socket";
    if (code == ECONNREFUSED) return "no vetra-app is listening on " + path + " (the socket is left from one that stopped?)";
  }
  return "cannot reach vetra-app: " + err.text();
}

base::Result<ipc::Envelope> Call(int fd, const std::string& reqId, const std::string& method,
                                 const std::string& payload, std::optional<Deadline> deadline) {
  DeadlineStream conn(fd, deadline);
  ipc::Envelope req;
  req.Type = std::string(ipc::TypeReq);
  req.ReqID = reqId;
  req.Method = method;
  req.Payload = payload;
  if (auto st = ipc::WriteFrame(conn, req); !st) return std::unexpected(st.error());
  while (true) {
    auto answer = ipc::ReadFrame(conn);
    if (!answer) {
      if (base::Is(answer.error(), kNoAnswerInTime)) return base::Fail(kNoAnswerInTime);
      if (base::Is(answer.error(), base::kEOF)) return base::Fail("the app closed the connection without answering");
      return std::unexpected(answer.error());
    }
    // Frames with another id or type are dropped and the wait goes on. Requests that share a
    // connection therefore need different ids.
    if (answer->ReqID == reqId && (answer->Type == ipc::TypeReply || answer->Type == ipc::TypeErr)) return answer;
  }
}

std::vector<std::string> NearestMethods(std::string_view method, std::string_view helpJSON) {
  auto doc = json::Members(helpJSON);
  if (!doc) return {};
  std::string_view list;
  for (const auto& m : *doc) {
    if (m.name == "methods") list = m.value;
  }
  // The list's entries are objects whose "method" member names them; a
  // flat scan for that member is enough, as no other member is so named.
  std::vector<std::string> names;
  // The search below relies on Indent's layout: one member to a line, with one space after the
  // colon.
  auto indented = json::Indent(list.empty() ? "[]" : list);
  constexpr std::string_view kKey = "\"method\": ";
  for (size_t at = 0; (at = indented.find(kKey, at)) != std::string::npos;) {
    at += kKey.size();
    size_t end = indented.find('\n', at);
    std::string_view raw(indented.data() + at, (end == std::string::npos ? indented.size() : end) - at);
    if (raw.ends_with(',')) raw.remove_suffix(1);
    if (auto name = json::DecodeString(raw)) names.push_back(*name);
  }

  std::string_view want = withoutPrefix(method);
  // Up to a third of the name may be wrong, and at least two letters.
  size_t best = std::max<size_t>(2, want.size() / 3);
  std::vector<std::string> nearest;
  for (const std::string& name : names) {
    size_t d = distance(want, withoutPrefix(name));
    // best shrinks as closer names turn up: a smaller distance throws out those found so far and
    // an equal one joins them, so only ties at the smallest distance remain.
    if (d > best) continue;
    if (d < best) nearest.clear();
    best = d;
    nearest.push_back(name);
  }
  // A word that begins several names ("blocklist") finds them.
  if (nearest.empty() && want.size() >= 3) {
    for (const std::string& name : names) {
      if (withoutPrefix(name).starts_with(want)) nearest.push_back(name);
    }
  }
  if (nearest.size() > 3) nearest.resize(3);
  return nearest;
}

}  // namespace vetra::call

#include "cmd/vetra-call/call.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/io.h"

namespace vetra::call {

base::Result<int> Dial(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return base::FailWrap(base::Errno(ENAMETOOLONG), "connect " + path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return base::Fail(base::Errno(errno, "socket"));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::FailWrap(base::Errno(errno), "connect " + path);
  }
  return fd.release();
}

base::Result<ipc::Envelope> Call(int fd, const std::string& reqId, const std::string& method,
                                 const std::string& payload) {
  base::FdStream conn(fd);
  ipc::Envelope req;
  req.Type = std::string(ipc::TypeReq);
  req.ReqID = reqId;
  req.Method = method;
  req.Payload = payload;
  if (auto st = ipc::WriteFrame(conn, req); !st) return std::unexpected(st.error());
  while (true) {
    auto answer = ipc::ReadFrame(conn);
    if (!answer) {
      if (base::Is(answer.error(), base::kEOF)) return base::Fail("the app closed the connection without answering");
      return std::unexpected(answer.error());
    }
    if (answer->ReqID == reqId && (answer->Type == ipc::TypeReply || answer->Type == ipc::TypeErr)) return answer;
  }
}

}  // namespace vetra::call

#include "cmd/vetra-app/signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "internal/base/eintr.h"
#include "internal/base/io.h"

namespace vetra::app {

SignalContext notifyContext(const base::Context& parent) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto [ctx, cancel] = base::WithCancel(parent);
  auto sigfd = std::make_shared<base::UniqueFd>(signalfd(-1, &set, SFD_CLOEXEC));
  auto stopfd = std::make_shared<base::UniqueFd>(eventfd(0, EFD_CLOEXEC));

  auto watcher = std::make_shared<std::thread>([sigfd, stopfd, cancel] {
    pollfd fds[2] = {{sigfd->get(), POLLIN, 0}, {stopfd->get(), POLLIN, 0}};
    while (true) {
      if (base::RetryOnEintr([&] { return poll(fds, 2, -1); }) < 0) return;
      if (fds[1].revents != 0) return;
      if (fds[0].revents != 0) {
        signalfd_siginfo info;
        (void)!read(sigfd->get(), &info, sizeof info);
        cancel();
        return;
      }
    }
  });

  auto stop = [watcher, stopfd, set, cancel] {
    uint64_t one = 1;
    (void)!write(stopfd->get(), &one, sizeof one);
    if (watcher->joinable()) watcher->join();
    cancel();
    // A signal that came after the first one (SIGTERM from a supervisor and
    // SIGINT from the terminal, say) is still pending: it arrived while the
    // signals did not end the process, so it is taken here rather than
    // delivered, with its default effect, by the unblocking below.
    const timespec none{0, 0};
    while (sigtimedwait(&set, nullptr, &none) > 0) {
    }
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  };
  return SignalContext{ctx, stop};
}

}  // namespace vetra::app

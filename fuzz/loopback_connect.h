// A blocking TCP connection to 127.0.0.1 for the fuzz targets that drive the
// API's server over a real socket.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace qv::fuzz {

// Connects to 127.0.0.1:`port`. A connect the machine turns away for a moment
// (no free local port, a full accept queue) or that a signal interrupts
// (libFuzzer's timers) is tried again on a new socket, up to 200 times 10 ms
// apart. Returns the descriptor, or -1 with errno set by the last attempt.
inline int connectLoopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int attempt = 0;; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    const int err = errno;
    ::close(fd);
    const bool transient =
        err == EADDRNOTAVAIL || err == EAGAIN || err == ECONNREFUSED || err == ETIMEDOUT || err == EINTR;
    if (!transient || attempt == 200) {
      errno = err;
      return -1;
    }
    ::usleep(10000);
  }
}

}  // namespace qv::fuzz

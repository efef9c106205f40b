/*
 * Accepts TCP connections on a loopback port and handles them one at a time on a single thread: it
 * reads a request, stores its bytes, then answers, stalls, drops or streams as the mode says. The
 * accept loop and the connection code poll a wake pipe beside their socket, which is how the
 * destructor interrupts them. The captured requests are shared with callers behind mutex_.
 */
#include "RawHttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <strings.h>

namespace tavrin::test {

namespace {

// Content-Length of a request head, 0 when absent.
std::size_t contentLength(const std::string& head) {
  std::size_t pos = 0;
  // Each pass lands on the start of the line after a CRLF, so the request line is skipped and the
  // name is not matched inside another header's value.
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    if (strncasecmp(head.c_str() + pos, "Content-Length:", 15) == 0) return std::strtoul(head.c_str() + pos + 15, nullptr, 10);
  }
  return 0;
}

}  // namespace

RawHttpServer::RawHttpServer(Mode mode, std::string response, std::string filler)
    : mode_(mode), response_(std::move(response)), filler_(std::move(filler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 16) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wakePipe_, O_CLOEXEC) != 0) {
    throw std::runtime_error("raw server: cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

RawHttpServer::~RawHttpServer() {
  // The byte is never read, so the pipe stays readable and wakes each later poll too. The
  // descriptors are closed only after the join, because the thread polls them until then.
  if (wakePipe_[1] >= 0) (void)!::write(wakePipe_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : {listenFd_, wakePipe_[0], wakePipe_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string RawHttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> RawHttpServer::captured() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return captured_;
}

void RawHttpServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    if (fds[0].revents & POLLIN) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      handle(fd);
      ::close(fd);
    }
  }
}

void RawHttpServer::handle(int fd) {
  std::string data;
  std::size_t needed = std::string::npos;
  char buffer[4096];
  while (needed == std::string::npos || data.size() < needed) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, 5000) <= 0 || fds[1].revents) break;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
    if (needed == std::string::npos) {
      auto end = data.find("\r\n\r\n");
      // With the blank line found at offset 46 and a Content-Length of 12, needed becomes 46 + 4 +
      // 12 = 62 bytes.
      if (end != std::string::npos) needed = end + 4 + contentLength(data.substr(0, end + 2));
    }
  }
  {
    // Stored before any answer, so a client that has its reply finds its request here. A request
    // cut short by a stop or by five silent seconds is stored as far as it came.
    std::lock_guard<std::mutex> lock(mutex_);
    captured_.push_back(data);
  }
  switch (mode_) {
    case Mode::respond: {
      std::size_t sent = 0;
      while (sent < response_.size()) {
        ssize_t n = ::write(fd, response_.data() + sent, response_.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      break;
    }
    case Mode::stall: {
      pollfd wake{wakePipe_[0], POLLIN, 0};
      ::poll(&wake, 1, -1);
      break;
    }
    case Mode::drop:
      break;
    case Mode::stream: {
      std::string chunk = response_;
      for (;;) {
        // An empty chunk means that the head or the last filler has been sent in full. An empty
        // filler ends the stream, since sending zero bytes returns 0.
        if (chunk.empty()) chunk = filler_;
        pollfd fds[2] = {{fd, POLLOUT, 0}, {wakePipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, 5000) <= 0 || fds[1].revents || !(fds[0].revents & POLLOUT)) break;
        const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        chunk.erase(0, static_cast<std::size_t>(n));
      }
      break;
    }
  }
}

}  // namespace tavrin::test

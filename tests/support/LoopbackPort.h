#pragma once
// A free port on a loopback address (127.0.0.1 unless given), held for as long as the object lives, so no
// other socket takes it between its choice and its use.
//  - taken: listening, so the product cannot bind it;
//  - refusing: bound without listening, so connections are refused and nobody else can take it;
//  - sharable: like refusing, but with SO_REUSEADDR, which the callback listener sets too: it can still
//    bind and listen there, while no other socket gets the port in the meantime.
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrin::test {

struct LoopbackPort {
  enum class Hold { taken, refusing, sharable };
  int fd = -1;
  int port = 0;  // 0 when no port could be had
  explicit LoopbackPort(Hold hold = Hold::taken, in_addr_t address = INADDR_LOOPBACK) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (fd >= 0 && hold == Hold::sharable) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    socklen_t len = sizeof a;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        (hold != Hold::taken || ::listen(fd, 1) == 0) &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;
  ~LoopbackPort() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace tavrin::test

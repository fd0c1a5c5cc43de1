/*
 * Runs a loopback TCP proxy. The constructor binds a kernel-chosen port and starts an acceptor
 * thread, which starts one pump thread per client; each pump opens its own upstream connection and
 * copies bytes both ways. Every request byte is appended to requests_ under the mutex for
 * saw_request_text. armed_ lets only one connection, the first whose request chunk holds the
 * marker, become the cutting one. The destructor sets stop_, which every loop sees within its 50
 * ms poll timeout.
 */
#include "support/cut_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace quorvan::testing {
namespace {

// Returns -1 when the connection fails, so pump closes the client and gives up.
int connect_local(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Loops because send may take only part of the buffer; MSG_NOSIGNAL makes a write to a closed peer
// return an error instead of raising SIGPIPE.
bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

CutProxy::CutProxy(int upstream_port, std::string marker, int events)
    : upstream_port_(upstream_port), marker_(std::move(marker)), events_(events) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Leaving the port at 0 makes the kernel pick a free one, which getsockname reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  ::listen(listen_fd_, 16);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor is joined before the pumps, so no thread is added to pumps_ while it is being
// iterated.
CutProxy::~CutProxy() {
  stop_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : pumps_) {
    if (t.joinable()) t.join();
  }
  ::close(listen_fd_);
}

bool CutProxy::saw_request_text(const std::string& text) const {
  std::lock_guard lock(mutex_);
  return requests_.find(text) != std::string::npos;
}

void CutProxy::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The timeout lets the loop check stop_ even when no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int client = ::accept(listen_fd_, nullptr, nullptr);
    if (client < 0) continue;
    pumps_.emplace_back([this, client] { pump(client); });
  }
}

void CutProxy::pump(int client) {
  const int upstream = connect_local(upstream_port_);
  if (upstream < 0) {
    ::close(client);
    return;
  }
  bool cutting = false;  // this connection carries the response to cut
  int events_seen = 0;
  std::string tail;  // the last byte passed on, to find "\n\n" across reads
  char buffer[16384];
  while (!stop_) {
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    if (::poll(fds, 2, 50) <= 0) continue;
    if (fds[0].revents) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      const std::string piece(buffer, static_cast<std::size_t>(n));
      {
        std::lock_guard lock(mutex_);
        requests_ += piece;
      }
      // armed_ is shared by all pumps, so only the first matching connection sets cutting; later
      // matching requests pass through untouched.
      if (cuts_ == 0 && !armed_ && piece.find(marker_) != std::string::npos) {
        armed_ = true;
        cutting = true;
      }
      if (!send_all(upstream, buffer, static_cast<std::size_t>(n))) break;
    }
    if (fds[1].revents) {
      const ssize_t n = ::recv(upstream, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      std::size_t pass = static_cast<std::size_t>(n);
      bool cut = false;
      if (cutting) {
        // With events 0, the first response chunk is dropped whole and the cut happens before any
        // response byte reaches the client.
        if (events_ == 0) {
          pass = 0;
          cut = true;
        } else {
          for (std::size_t i = 0; i < pass; ++i) {
            // An event ends at an empty line, a newline right after a newline; at i == 0, prev is
            // the last byte of the previous chunk, so a pair split across reads still counts. E.g.
            // events 2 and chunk "a\n\nb\n\n": i=2 counts one, i=5 counts two, pass becomes 6.
            const char prev = i == 0 ? (tail.empty() ? '\0' : tail.back()) : buffer[i - 1];
            if (buffer[i] == '\n' && prev == '\n' && ++events_seen >= events_) {
              pass = i + 1;
              cut = true;
              break;
            }
          }
          // Keeps only the last passed byte for the next read; pass 0 leaves tail empty.
          tail.assign(buffer + pass - (pass > 0 ? 1 : 0), pass > 0 ? 1 : 0);
        }
      }
      if (pass > 0 && !send_all(client, buffer, pass)) break;
      if (cut) {
        // From here on cuts() reports 1.
        cuts_ = 1;
        break;
      }
    }
  }
  ::shutdown(client, SHUT_RDWR);
  ::close(client);
  ::close(upstream);
}

}  // namespace quorvan::testing

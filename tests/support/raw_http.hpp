// Test helper: sends raw bytes to 127.0.0.1:<port> and reads the whole answer (the request should
// carry "Connection: close"). Answers are parsed just enough for assertions.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace tarnwick::testing {

struct RawAnswer {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};

inline RawAnswer raw_exchange(uint16_t port, const std::string& request) {
  RawAnswer a;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return a;
  }
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string all;
  char buf[65536];
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const size_t end = all.find("\r\n\r\n");
  a.head = all.substr(0, end);
  if (end != std::string::npos) a.body = all.substr(end + 4);
  if (all.size() > 12) a.status = std::stoi(all.substr(9, 3));
  return a;
}

// "METHOD target HTTP/1.1" with Host, Connection: close, the extra header lines and a body.
inline std::string raw_request(const std::string& method, const std::string& target,
                               const std::string& headers = "", const std::string& body = "",
                               bool with_length = true) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  r += headers;
  if (with_length && (!body.empty() || method == "PUT" || method == "POST")) {
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  r += "\r\n" + body;
  return r;
}

}  // namespace tarnwick::testing

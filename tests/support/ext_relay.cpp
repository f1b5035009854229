// A stand-in for the extension host in the integration tests. Started by
// the server as KrvExt32 with the library name and the extension port, it
// records its arguments in "relay_NAME.args" (NAME: the library without
// ".so"), listens on 127.0.0.1 at the port named in "relay_NAME.port", and
// when the test connects there, connects to the extension port and relays
// bytes both ways. The server thus sees its own started host while the
// test speaks the protocol. It ends when either side closes, when its
// parent goes, or after two minutes without a test connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <CLI/CLI.hpp>

namespace {

int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

int ListenLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) return -1;
  return fd;
}

// Copies what from has to to; false when from closed or either failed.
bool Pass(int from, int to) {
  char buf[65536];
  const ssize_t n = read(from, buf, sizeof buf);
  if (n <= 0) return false;
  for (ssize_t done = 0; done < n;) {
    const ssize_t w = write(to, buf + done, static_cast<size_t>(n - done));
    if (w <= 0) return false;
    done += w;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"extension host stand-in for tests"};
  std::string library;
  int server_port = 0;
  app.add_option("library", library)->required();
  app.add_option("port", server_port)->required();
  CLI11_PARSE(app, argc, argv);

  const std::string name = library.size() > 3 ? library.substr(0, library.size() - 3) : library;
  {
    std::ofstream args("relay_" + name + ".args.tmp");
    char cwd[4096] = "";
    if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = 0;
    args << library << "\n" << server_port << "\n" << cwd << "\n" << getpid() << "\n";
  }
  std::rename(("relay_" + name + ".args.tmp").c_str(), ("relay_" + name + ".args").c_str());

  int test_port = 0;
  std::ifstream("relay_" + name + ".port") >> test_port;
  if (test_port <= 0) return 0;
  const int listener = ListenLoopback(test_port);
  if (listener < 0) return 1;
  const pid_t parent = getppid();
  int test_fd = -1;
  for (int waited = 0; waited < 120000 && getppid() == parent; waited += 200) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 200) == 1) {
      test_fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      break;
    }
  }
  close(listener);
  if (test_fd < 0) return 1;
  const int server_fd = ConnectLoopback(server_port);
  if (server_fd < 0) return 1;
  while (getppid() == parent) {
    pollfd p[2] = {{test_fd, POLLIN, 0}, {server_fd, POLLIN, 0}};
    if (poll(p, 2, 200) < 0) break;
    if ((p[0].revents & (POLLIN | POLLHUP | POLLERR)) && !Pass(test_fd, server_fd)) break;
    if ((p[1].revents & (POLLIN | POLLHUP | POLLERR)) && !Pass(server_fd, test_fd)) break;
  }
  close(server_fd);
  close(test_fd);
  return 0;
}

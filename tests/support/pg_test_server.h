// A throw-away PostgreSQL for tests: initdb in a temporary directory, a
// server on 127.0.0.1 and a free port with its unix socket in that
// directory, stopped and removed at the end (also when the test failed).
// PostgreSQL refuses to run as root, so under root the programs run as the
// package's `postgres` user, who owns the directory.
#pragma once

#include <cstdint>
#include <string>

namespace korvel::test {

class TPgTestServer {
 public:
  TPgTestServer() = default;
  TPgTestServer(const TPgTestServer&) = delete;
  TPgTestServer& operator=(const TPgTestServer&) = delete;
  // Stops the server (immediate shutdown, else by its pid) and removes the
  // directory.
  ~TPgTestServer();

  // initdb and the first start; false with problem() on any failure.
  bool Start();
  // A server another process started, named by the file WriteHandle wrote.
  // owned: this object stops it and removes its files at the end (also when
  // it no longer runs); otherwise it only uses it. False with problem() when
  // it is not running.
  bool Attach(const std::string& handle_file, bool owned);
  // Writes where this server is, for Attach.
  bool WriteHandle(const std::string& handle_file) const;
  // Forgets the server without stopping it: it outlives this object.
  void Release() { owned_ = false; }
  // Stops the server and starts it again on the same port and data, for
  // outage tests.
  bool Stop();
  bool Resume();
  bool running() const { return pid_ > 0; }

  // A fresh database; its connection string (no password: the test server
  // trusts loopback).
  bool CreateDatabase(const std::string& name);
  std::string ConnInfo(const std::string& dbname) const;
  // Runs one SQL text in a database through psql; its exit code.
  int Psql(const std::string& dbname, const std::string& sql, std::string* output = nullptr) const;

  uint16_t port() const { return port_; }
  const std::string& problem() const { return problem_; }

 private:
  // pg_ctl stop in this mode ("fast": a clean stop, "immediate": none).
  bool StopWith(const char* mode);
  // The command line run as the server's user.
  std::string AsServerUser(const std::string& command) const;
  bool Fail(std::string why);

  std::string dir_;  // with a trailing '/'
  uint16_t port_ = 0;
  long pid_ = 0;
  bool owned_ = true;  // stopped and removed with this object
  std::string problem_;
};

// The program's test PostgreSQL, started at first use and stopped at exit:
// initdb costs seconds, a database a fraction of one. Under ctest the
// environment variable KORVEL_TEST_PG_HANDLE names the server the whole run
// shares (tests/support/pg_test_instance.cpp); the program uses that one
// when it runs.
TPgTestServer& SharedPgTestServer();

}  // namespace korvel::test

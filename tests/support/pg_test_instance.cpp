// The PostgreSQL that the tests of one ctest run share (a ctest fixture):
// "start HANDLE" leaves a server running and writes where it is into the
// file HANDLE, which the tests find through KORVEL_TEST_PG_HANDLE; "stop
// HANDLE" stops it and removes its files. initdb and a start cost about a
// second, which every test process would otherwise pay.
#include <cstdio>
#include <string>

#include "tests/support/pg_test_server.h"

using korvel::test::TPgTestServer;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s start|stop HANDLE\n", argv[0]);
    return 2;
  }
  const std::string command = argv[1];
  const std::string handle = argv[2];
  // A run cut short may have left a server behind: stop it either way.
  {
    TPgTestServer left;
    left.Attach(handle, /*owned=*/true);
  }
  std::remove(handle.c_str());
  if (command == "stop") return 0;
  if (command != "start") {
    std::fprintf(stderr, "unknown command %s\n", command.c_str());
    return 2;
  }
  TPgTestServer pg;
  if (!pg.Start()) {
    std::fprintf(stderr, "test PostgreSQL: %s\n", pg.problem().c_str());
    return 1;
  }
  if (!pg.WriteHandle(handle)) {
    std::fprintf(stderr, "cannot write %s\n", handle.c_str());
    return 1;
  }
  pg.Release();
  std::printf("test PostgreSQL on 127.0.0.1:%u\n", static_cast<unsigned>(pg.port()));
  return 0;
}

// Helper of the slapd fixture's smoke test: starts a private slapd, prints
// "DIRECTORY PID" and then ends this process without destroying the server,
// by exit() ("exit": the atexit handler must clean up) or by SIGKILL ("kill":
// the death signal and the janitor must).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "slapd_fixture.h"

// Global, so that a leak checker sees the server as reachable at exit.
quv::test::SlapdServer* g_server = nullptr;

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "exit") != 0 && std::strcmp(argv[1], "kill") != 0)) {
    std::fprintf(stderr, "usage: %s exit|kill\n", argv[0]);
    return 2;
  }
  try {
    g_server = new quv::test::SlapdServer();
    g_server->start();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  std::printf("%s %d\n", g_server->directory().c_str(), static_cast<int>(g_server->pid()));
  std::fflush(stdout);
  if (std::strcmp(argv[1], "kill") == 0) ::raise(SIGKILL);
  std::exit(0);
}

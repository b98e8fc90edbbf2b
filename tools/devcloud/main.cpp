// devcloud as a program: serves the four stand-in servers on loopback until
// SIGINT or SIGTERM and prints their base URLs as one JSON line on standard
// output once it accepts connections.
//
//   devcloud [--host 127.0.0.1] [--port 0] [--seed FILE] [--state FILE]
//            [--tls-cert PEM --tls-key PEM]
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "devcloud.h"

namespace {

int g_stop_pipe[2] = {-1, -1};

void OnStopSignal(int) {
  const char byte = 1;
  [[maybe_unused]] ssize_t n = write(g_stop_pipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
  devcloud::Options options;
  std::string seed;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "devcloud: " << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--host") {
      options.host = next();
    } else if (a == "--port") {
      options.port = std::stoi(next());
    } else if (a == "--seed") {
      seed = next();
    } else if (a == "--state") {
      options.state_file = next();
    } else if (a == "--tls-cert") {
      options.tls_cert_file = next();
    } else if (a == "--tls-key") {
      options.tls_key_file = next();
    } else {
      std::cerr << "usage: devcloud [--host HOST] [--port PORT] [--seed FILE] [--state FILE] "
                   "[--tls-cert PEM --tls-key PEM]\n";
      return 2;
    }
  }

  // A handler rather than a blocked mask: the signal may reach any thread,
  // including ones the runtime started before main.
  if (pipe2(g_stop_pipe, O_CLOEXEC) != 0) return 1;
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  devcloud::Server server(options);
  std::string error;
  if (!seed.empty() && !server.LoadSeedFile(seed, &error)) {
    std::cerr << "devcloud: " << error << "\n";
    return 1;
  }
  if (!server.Start(&error)) {
    std::cerr << "devcloud: " << error << "\n";
    return 1;
  }
  std::cout << server.BaseURLs().dump() << std::endl;

  char byte;
  while (read(g_stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
  server.Stop();
  return 0;
}

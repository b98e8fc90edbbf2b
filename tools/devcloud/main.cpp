// devcloud as a program: serves the four stand-in servers on loopback until
// SIGINT or SIGTERM and prints their base URLs as one JSON line on standard
// output once it accepts connections.
//
//   devcloud [--host 127.0.0.1] [--port 0] [--seed FILE]
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "devcloud.h"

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
    } else {
      std::cerr << "usage: devcloud [--host HOST] [--port PORT] [--seed FILE]\n";
      return 2;
    }
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // threads started below inherit the mask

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

  int sig = 0;
  sigwait(&set, &sig);
  server.Stop();
  return 0;
}

// nats_server_run: the NatsServer fixture for tests in other languages.
// Prints the server's URL on a line of its own, then serves until its
// standard input ends (the test closed it, or the test died), and stops the
// server and waits for it.
#include <iostream>
#include <string>

#include "nats_server.h"

int main() {
  testing_support::NatsServer server;
  if (!server.Running()) {
    std::cerr << "nats_server_run: the server did not start\n" << server.Log();
    return 1;
  }
  std::cout << server.Url() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  server.Stop();
  return 0;
}

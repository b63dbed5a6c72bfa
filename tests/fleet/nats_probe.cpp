// A raw NATS client for the fleet's security case: tries what someone holding
// a user's certificate could try outside the messaging library.
//
//   nats_probe URL CA CERT KEY SUBJECT
//
// Subscribes to SUBJECT and prints "refused" when the server denies it (a
// permissions violation), "subscribed" when it does not; exit code 0 either
// way, 2 when the connection fails.
#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

std::atomic<bool> refused{false};

void OnError(natsConnection*, natsSubscription*, natsStatus status, void*) {
  if (status == NATS_NOT_PERMITTED) refused = true;
}

bool Connect(natsConnection** connection, const char* url, const char* ca, const char* cert,
             const char* key) {
  natsOptions* options = nullptr;
  bool ok = natsOptions_Create(&options) == NATS_OK &&
            natsOptions_SetURL(options, url) == NATS_OK &&
            natsOptions_SetSecure(options, true) == NATS_OK &&
            natsOptions_LoadCATrustedCertificates(options, ca) == NATS_OK &&
            natsOptions_LoadCertificatesChain(options, cert, key) == NATS_OK &&
            natsOptions_SetErrorHandler(options, OnError, nullptr) == NATS_OK &&
            natsConnection_Connect(connection, options) == NATS_OK;
  natsOptions_Destroy(options);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: nats_probe URL CA CERT KEY SUBJECT\n");
    return 2;
  }
  natsConnection* connection = nullptr;
  if (!Connect(&connection, argv[1], argv[2], argv[3], argv[4])) {
    std::fprintf(stderr, "nats_probe: cannot connect to %s\n", argv[1]);
    return 2;
  }
  natsSubscription* subscription = nullptr;
  natsConnection_SubscribeSync(&subscription, connection, argv[5]);
  // The server's answer to the subscription comes before its answer to the
  // flush's ping; the error handler runs on a thread of its own.
  natsConnection_FlushTimeout(connection, 2000);
  for (int i = 0; i < 20 && !refused; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::puts(refused ? "refused" : "subscribed");
  natsSubscription_Destroy(subscription);
  natsConnection_Destroy(connection);
  nats_Close();
  return 0;
}

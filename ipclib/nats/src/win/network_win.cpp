// The system's names from GetComputerNameEx, its addresses from
// GetAdaptersAddresses.
// In this order: <winsock2.h> before <windows.h>, both before the helper API.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <algorithm>
#include <cstring>
#include <memory>

#include "host.h"

namespace wtlipc_nats::host {
namespace {

std::string ComputerName(COMPUTER_NAME_FORMAT format) {
  char name[256] = {};
  DWORD size = sizeof name;
  if (!GetComputerNameExA(format, name, &size)) return {};
  return std::string(name, size);
}

// The adapters with their addresses; empty when the system gives none. The
// list grows between two calls at most a few times.
std::unique_ptr<char[]> Adapters() {
  constexpr ULONG kFlags =
      GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto buffer = std::make_unique<char[]>(size);
    const ULONG result = GetAdaptersAddresses(
        AF_UNSPEC, kFlags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()), &size);
    if (result == NO_ERROR) return buffer;
    if (result != ERROR_BUFFER_OVERFLOW) return nullptr;
  }
  return nullptr;
}

bool IsLoopback(const IP_ADAPTER_ADDRESSES& adapter) {
  return adapter.IfType == IF_TYPE_SOFTWARE_LOOPBACK;
}

// Winsock for the address texts, for as long as the object lives.
class Winsock {
 public:
  Winsock() { started_ = WSAStartup(MAKEWORD(2, 2), &data_) == 0; }
  ~Winsock() {
    if (started_) WSACleanup();
  }
  Winsock(const Winsock&) = delete;
  Winsock& operator=(const Winsock&) = delete;

 private:
  WSADATA data_{};
  bool started_ = false;
};

std::string AddressText(const SOCKADDR* address) {
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = nullptr;
  if (address->sa_family == AF_INET) {
    raw = &reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
  } else if (address->sa_family == AF_INET6) {
    raw = &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  } else {
    return {};
  }
  return inet_ntop(address->sa_family, raw, text, sizeof text) != nullptr ? std::string(text)
                                                                          : std::string();
}

}  // namespace

std::string HostName() { return ComputerName(ComputerNameDnsHostname); }

std::string FullyQualifiedHostName() { return ComputerName(ComputerNameDnsFullyQualified); }

std::vector<std::string> InterfaceAddresses() {
  std::vector<std::string> addresses;
  const Winsock winsock;
  const auto buffer = Adapters();
  if (!buffer) return addresses;
  for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.get());
       adapter != nullptr; adapter = adapter->Next) {
    if (IsLoopback(*adapter)) continue;
    for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr;
         unicast = unicast->Next) {
      if (unicast->Address.lpSockaddr == nullptr) continue;
      std::string text = AddressText(unicast->Address.lpSockaddr);
      if (!text.empty()) addresses.push_back(std::move(text));
    }
  }
  return addresses;
}

std::array<uint8_t, 8> HardwareAddress() {
  std::array<uint8_t, 8> result{};
  const auto buffer = Adapters();
  if (!buffer) return result;
  for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.get());
       adapter != nullptr; adapter = adapter->Next) {
    if (IsLoopback(*adapter) || adapter->PhysicalAddressLength != 6) continue;
    const BYTE* bytes = adapter->PhysicalAddress;
    if (std::all_of(bytes, bytes + 6, [](BYTE b) { return b == 0; })) continue;
    std::memcpy(result.data(), bytes, 6);
    break;
  }
  return result;
}

// The Windows build's NATS client is built without TLS: no OpenSSL for it.
bool TlsAvailable() { return false; }
std::string TlsFilesProblem(const std::string&, const std::string&, const std::string&) {
  return {};
}

// Windows keeps no ports for privileged programs: any user may listen on any.
uint32_t UnprivilegedPortStart() { return 0; }

}  // namespace wtlipc_nats::host

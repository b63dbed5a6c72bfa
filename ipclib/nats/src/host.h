// What the library needs of the system it runs on, one implementation per
// platform (posix/, win/), chosen by the build.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace wtlipc_nats::host {

// The system's network names and addresses.
std::string HostName();
std::string FullyQualifiedHostName();  // empty when unknown
// The text of every non-loopback IP address of the system's interfaces.
std::vector<std::string> InterfaceAddresses();
// The hardware address of the first non-loopback interface that has one,
// else zeros; 8 bytes, the address in the first 6.
std::array<uint8_t, 8> HardwareAddress();
// Whether the NATS client of this build speaks TLS.
bool TlsAvailable();
// Why this client's TLS files would not do: the key in `key` is not the one
// of the certificate in `cert`, or that certificate was not issued for a
// client by the CA in `ca`. Empty when they do; an empty name skips what
// needs it. Only where TlsAvailable().
std::string TlsFilesProblem(const std::string& ca, const std::string& cert, const std::string& key);
// The lowest TCP port that any user may listen on; ports below it take root
// or a process given the right to them (on Linux the sysctl
// net.ipv4.ip_unprivileged_port_start of this network namespace).
uint32_t UnprivilegedPortStart();

// Files.
std::string SystemConfigPath();  // read when it exists and nothing else is named
bool FileExists(const std::string& path);
bool IsReadableFile(const std::string& path);
bool IsAbsolutePath(const std::string& path);
std::string DirectoryOf(const std::string& path);  // "." when the path has none
std::string JoinPath(const std::string& directory, const std::string& name);
// The user's home directory ($HOME; on Windows %USERPROFILE%); empty when
// unknown.
std::string HomeDirectory();

// The process.
uint32_t ProcessId();
// What starts a line of standard error that reports an error: "<3>" (err)
// when standard error is the journal's stream, which reads the line's
// priority from it; empty elsewhere.
const char* ErrorLinePrefix();
// Keeps freed heap in the process instead of giving it back at once, and
// gives it back when asked: large messages, one after another, would
// otherwise fault the same memory in again each time.
void KeepFreedHeap();
void ReturnFreedHeap();

}  // namespace wtlipc_nats::host

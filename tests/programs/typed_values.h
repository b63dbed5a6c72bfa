// Network addresses and base names as an operator types them, each written
// as one word after /N: and /BASE: with no quotation marks: host names and
// base names with '-', fully qualified names, IPv4 and IPv6 addresses, base
// names with '.' and '/', a type in small letters, loopback names. Each must
// reach the programs, and the agent, exactly as typed.
#pragma once

namespace typed_values {

struct TypedValue {
  const char* address;  // after "/N:"
  const char* base;     // after "/BASE:"
  bool loopback;        // names the local system whatever it answers to
};

inline constexpr TypedValue kTypedValues[] = {
    {"TCP::web-01", "front-end", false},
    {"TCP::web-01.example.com", "a.b-c", false},
    {"tcp::Web-01.Example.COM", "x/y", false},
    {"TCP::10.1.2.3", "svc/part-2", false},
    {"TCP::fe80::7", "-lead", false},
    {"TCP::[2001:db8::7]", "trail-", false},
    {"TCP::localhost", "front-end", true},
    {"tcp::127.0.0.1", "a.b-c", true},
    {"TCP::::1", "x/y", true},
};

// The addresses the agent in the test answers to besides its own.
inline constexpr const char* kTypedAddresses[] = {
    "TCP::web-01", "TCP::web-01.example.com", "TCP::10.1.2.3", "TCP::fe80::7", "TCP::2001:db8::7"};

}  // namespace typed_values

#pragma once
// The interface listing: every network interface of the process's network namespace.
#include <string>
#include <vector>

#include "exec/result.h"

namespace platform {

struct InterfaceInfo {
  std::string name{};
  std::string hardwareAddr{};  // "aa:bb:cc:dd:ee:ff"; empty when absent or all zero
  std::vector<std::string>
      flags{};  // of "up", "broadcast", "loopback", "pointtopoint", "multicast"
  std::vector<std::string> addrs{};  // "192.168.1.20/24", "fe80::1/64", in the kernel's order
};

// Gives the interfaces in the kernel's index order, from getifaddrs(3) (which asks rtnetlink).
// Fails with the getifaddrs error text when the kernel cannot be asked.
exec::Result<std::vector<InterfaceInfo>> listInterfaces();

// "aa:bb:cc:dd:ee:ff" from raw link-layer bytes; empty when there are none or all are zero.
std::string formatHardwareAddr(const unsigned char* bytes, size_t length);

}  // namespace platform

/*
 * Folds the flat list from getifaddrs, where one interface can have several entries, into one
 * InterfaceInfo per name. An AF_PACKET entry supplies the hardware address, while AF_INET and
 * AF_INET6 entries each append an address text. Entries of other families, or without an address,
 * still contribute the name and flags. The raw list lives until listInterfaces returns, and the
 * result holds copies of its texts.
 */
#include "platform/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>

namespace platform {
namespace {

// Names are emitted in the order of this table; flag bits not listed here are dropped.
struct FlagName {
  unsigned int bit;
  const char* name;
};
constexpr FlagName kFlagNames[] = {
    {.bit = IFF_UP, .name = "up"},
    {.bit = IFF_BROADCAST, .name = "broadcast"},
    {.bit = IFF_LOOPBACK, .name = "loopback"},
    {.bit = IFF_POINTOPOINT, .name = "pointtopoint"},
    {.bit = IFF_MULTICAST, .name = "multicast"},
};

int prefixLength(const unsigned char* mask, size_t length) {
  int bits = 0;
  for (size_t i = 0; i < length; ++i) bits += std::popcount(static_cast<unsigned>(mask[i]));
  return bits;
}

// "address/prefix" of an AF_INET or AF_INET6 entry; empty for other families.
std::string addressText(const ifaddrs& ifa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ifa.ifa_addr->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(ifa.ifa_addr);
    if (!inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf)) return {};
    int prefix = 0;
    if (ifa.ifa_netmask) {
      const auto* m = reinterpret_cast<const sockaddr_in*>(ifa.ifa_netmask);
      prefix = prefixLength(reinterpret_cast<const unsigned char*>(&m->sin_addr), 4);
    }
    return std::string(buf) + "/" + std::to_string(prefix);
  }
  if (ifa.ifa_addr->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(ifa.ifa_addr);
    // Only the address bytes are formatted, so a link-local address carries no "%eth0" style zone.
    if (!inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf)) return {};
    int prefix = 0;
    if (ifa.ifa_netmask) {
      const auto* m = reinterpret_cast<const sockaddr_in6*>(ifa.ifa_netmask);
      prefix = prefixLength(reinterpret_cast<const unsigned char*>(&m->sin6_addr), 16);
    }
    return std::string(buf) + "/" + std::to_string(prefix);
  }
  return {};
}

}  // namespace

std::string formatHardwareAddr(const unsigned char* bytes, size_t length) {
  // Loopback devices report an all-zero address, which counts as having none.
  if (length == 0 || std::all_of(bytes, bytes + length, [](unsigned char b) { return b == 0; })) {
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    if (i) text += ':';
    // High half of the byte first, so 0x0a becomes "0a" and each byte takes two digits.
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0xf];
  }
  return text;
}

exec::Result<std::vector<InterfaceInfo>> listInterfaces() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) {
    const int e = errno;
    return base::errnoError(e, std::string("getifaddrs: ") + std::strerror(e));
  }
  // Frees the list on every way out, exceptions included. It must outlive the loop, which reads
  // names and addresses straight from the entries.
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(raw, freeifaddrs);

  // getifaddrs gives the link entries in index order, then the addresses, IPv4 before IPv6, each
  // in the kernel's order; grouping by name keeps both orders.
  std::vector<InterfaceInfo> list;
  // Finds or appends by name, keeping first-seen order. The reference points into the vector, and
  // a later call that appends may move the elements, so it must not be kept across calls.
  auto entryFor = [&](const char* name) -> InterfaceInfo& {
    for (auto& i : list) {
      if (i.name == name) return i;
    }
    InterfaceInfo& added = list.emplace_back();
    added.name = name;
    return added;
  };
  for (ifaddrs* ifa = raw; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_name) continue;
    InterfaceInfo& info = entryFor(ifa->ifa_name);
    // Filled once per interface; while none of the listed bits has been seen, the next entry of
    // the same name tries again.
    if (info.flags.empty()) {
      for (const auto& f : kFlagNames) {
        if (ifa->ifa_flags & f.bit) info.flags.emplace_back(f.name);
      }
    }
    // getifaddrs may give entries with a null address; the test follows the steps above so that
    // such an interface is still listed.
    if (!ifa->ifa_addr) continue;
    if (ifa->ifa_addr->sa_family == AF_PACKET) {
      // glibc stores up to 24 address bytes (InfiniBand has 20), beyond sockaddr_ll's 8.
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
      const auto* bytes =
          reinterpret_cast<const unsigned char*>(ll) + offsetof(sockaddr_ll, sll_addr);
      // The clamp keeps the read within the bytes glibc reserves, whatever length the entry
      // states.
      info.hardwareAddr = formatHardwareAddr(bytes, std::min<size_t>(ll->sll_halen, 24));
      continue;
    }
    // An empty text means another address family or a failed conversion, and nothing is added.
    if (std::string text = addressText(*ifa); !text.empty()) info.addrs.push_back(std::move(text));
  }
  return exec::Result<std::vector<InterfaceInfo>>::success(std::move(list));
}

}  // namespace platform

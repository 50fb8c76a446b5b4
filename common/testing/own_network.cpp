#include "common/testing/own_network.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace varnex::testing_support {

namespace {
constexpr const char* kOwnAddress = "10.254.0.1";
}  // namespace

std::string enter_own_network() {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::string failure;
  if (::ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    failure = std::string("reading the loopback's flags: ") + std::strerror(errno);
  } else {
    ifr.ifr_flags |= IFF_UP;
    if (::ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) failure = std::string("bringing the loopback up: ") + std::strerror(errno);
  }
  // One address that is not loopback: a name lookup that asks only for the families the machine has an address
  // of (AI_ADDRCONFIG, as the web engine's does) counts no loopback address, and would find no name at all, not
  // even one that /etc/hosts gives as 127.0.0.1.
  if (failure.empty()) {
    ifreq alias{};
    std::strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
    auto* address = reinterpret_cast<sockaddr_in*>(&alias.ifr_addr);
    address->sin_family = AF_INET;
    ::inet_pton(AF_INET, kOwnAddress, &address->sin_addr);
    if (::ioctl(fd, SIOCSIFADDR, &alias) != 0) {
      failure = std::string("adding an address to the loopback: ") + std::strerror(errno);
    } else {
      ::inet_pton(AF_INET, "255.255.255.255", &address->sin_addr);
      if (::ioctl(fd, SIOCSIFNETMASK, &alias) != 0)
        failure = std::string("setting the address's mask: ") + std::strerror(errno);
    }
  }
  ::close(fd);
  return failure;
}

}  // namespace varnex::testing_support

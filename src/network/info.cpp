/*
 * Collects the host name, addresses and configured port, then builds one URL for each address, in
 * the same order as `ips`.
 */
#include "network/info.hpp"

namespace ruk {

NetworkInfo build_network_info(Guarded<PhotoServerConfig>& config,
                               const InterfaceSource& interfaces,
                               std::chrono::milliseconds hostname_limit) {
  NetworkInfo info;
  info.hostname = get_hostname(hostname_limit);
  PhotoServerConfig copy = config.snapshot();
  for (auto& a : offered_ipv4_addresses(interfaces)) info.ips.push_back({a.name, a.ip});
  // Must come before the URLs are built, so that the fallback address gets one too.
  if (info.ips.empty()) {
    if (auto fallback = first_non_loopback_ipv4(interfaces)) info.ips.push_back({"默认", *fallback});
  }
  for (const auto& a : info.ips) {
    info.serverUrls.push_back("http://" + a.ip + ":" + std::to_string(copy.port));
  }
  info.bindHost = copy.bindHost;
  info.port = copy.port;
  return info;
}

}  // namespace ruk

#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

#include "core/clock.hpp"

namespace ruk {

// One client application known to the server since it started.
struct ClientRecord {
  std::string clientId;
  std::string clientName;
  std::string userName;
  std::string ip;
  std::string version;
  std::string lastPath;
  TimePoint firstSeen;
  TimePoint lastSeen;
  bool online = true;
};

struct ClientRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, ClientRecord> records;
};

}  // namespace ruk

// The host database's verdict on a connection's peer, kept with the
// connection: the peer's address cannot change while it is connected, so
// the reverse and forward lookups need not be repeated for every request
// while the files the lookups read are as they were.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

namespace nodeproxyd {

struct CallerNames {
  bool valid = false;
  // The peer's address had a name at all.
  bool named = false;
  // The names that lead back to the peer's address, in lookup order.
  std::vector<std::string> verified;
  // The lookup's configuration and data files as they were when looked up
  // (hosts, name service switch, resolver, host configuration).
  struct stat files[4]{};
  std::chrono::steady_clock::time_point looked_up{};
};

}  // namespace nodeproxyd

#pragma once
// The media supervisor's status table: the last status of each media
// category ("running", "disabled", ...), read by the management channel for
// its hello.

#include <map>
#include <mutex>
#include <string>

namespace trundled {

class MediaSupervisor {
 public:
  // A copy of the status table, category -> status.
  std::map<std::string, std::string> Status() const {
    std::lock_guard lock(statusMu_);
    return statuses_;
  }

 private:
  mutable std::mutex statusMu_;
  std::map<std::string, std::string> statuses_;
};

}  // namespace trundled

// WorkloadChoices: the seeded random choices of the workloads that run the same steps on
// Velmora and on a plain directory side by side and compare what each step gave (a
// WorkloadOutcome). The names form one small tree, so that steps often collide: a rename
// onto an existing name, a removal of a directory that is not empty, a write to a name that
// is a directory.
//
//   WorkloadChoices choices(workloadSeed());
//   const std::string& name = choices.pick(WorkloadChoices::kNames);
#pragma once

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace velmora::testing {

// The outcome of one step on either side: its value, or -1 and the error number.
struct WorkloadOutcome {
  long value = 0;
  int error = 0;
  std::string data;  // what a read or a listing gave
  bool operator==(const WorkloadOutcome&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const WorkloadOutcome& outcome) {
  return out << "{value " << outcome.value << ", error " << outcome.error << ", data \""
             << outcome.data.substr(0, 200) << "\" (" << outcome.data.size() << " bytes)}";
}

// The seed of a workload: VELMORA_WORKLOAD_SEED when set (to replay a failure), else a
// fresh one.
inline uint64_t workloadSeed() {
  if (const char* given = std::getenv("VELMORA_WORKLOAD_SEED")) return std::strtoull(given, nullptr, 10);
  return std::random_device{}();
}

class WorkloadChoices {
 public:
  explicit WorkloadChoices(uint64_t seed) : random(seed) {}

  static inline const std::vector<std::string> kDirectories{"", "d1", "d1/d2", "e"};
  static inline const std::vector<std::string> kNames{"f0", "f1", "f2", "d1", "d1/f3", "d1/f4", "d1/d2",
                                                      "d1/d2/f5", "e", "e/f6", "e/f0"};

  uint64_t uniform(uint64_t low, uint64_t high) { return std::uniform_int_distribution<uint64_t>(low, high)(random); }
  const std::string& pick(const std::vector<std::string>& from) { return from[uniform(0, from.size() - 1)]; }
  std::string bytes(size_t size) {
    std::string result(size, '\0');
    for (char& c : result) c = static_cast<char>(uniform(0, 255));
    return result;
  }

  std::mt19937_64 random;
};

// The names in a plain directory (with "." and ".."), sorted, one per line; nothing, with
// errno set, when it cannot be opened.
inline std::optional<std::string> sortedListing(const std::string& directory) {
  DIR* listing = ::opendir(directory.c_str());
  if (!listing) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(listing)) names.push_back(entry->d_name);
  ::closedir(listing);
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& name : names) text += name + "\n";
  return text;
}

}  // namespace velmora::testing

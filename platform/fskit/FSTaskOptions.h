// FSTaskOptions: the options the platform passes to a load, activation or mount, as the
// command-line style array of strings it received ("-o", "ro", "--rdonly", ...).
//
// Value type.
#pragma once

#include <string>
#include <vector>

namespace velmora {

struct FSTaskOptions {
  std::vector<std::string> taskOptions;
};

}  // namespace velmora

// ObjectInfoClient: the sizes of objects, asked of the remote with protocol v2's
// "object-info" command, so that a tree's files have sizes before any content is fetched.
//
// Spoken over git:// (a TCP connection to the daemon), file:// and local paths (a local
// `git upload-pack` with GIT_PROTOCOL=version=2 on its standard input and output) and ssh
// (`git-upload-pack 'path'` on the remote, GIT_PROTOCOL sent along, through the ssh
// command git itself would use). https is not spoken here. The capability advertisement
// is read first; a remote that does not advertise "object-info" (or does not speak v2)
// gives no sizes. All ids go in one request.
//
// The remote is outside input: its answer is read with PacketLineReader, bounded by the
// deadline and by the number of ids asked, and an answer that is not what the command
// returns throws GitFailure.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora::host {

class ObjectInfoClient {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  using Sizes = std::unordered_map<std::string, uint64_t>;
  static constexpr size_t kMaximumCapabilities = 1000;

  // The sizes the remote at `url` knows of `oids` (ids it does not know are left out);
  // nothing when it cannot be asked. Throws GitFailure when it cannot be reached or
  // answers wrongly, with ssh's reason when it gave one. Over ssh, ssh is started as git
  // starts it: `configuredSshCommand` is the store's core.sshCommand, which
  // GIT_SSH_COMMAND overrides and which overrides GIT_SSH.
  static std::optional<Sizes> sizes(const std::string& url, const std::vector<std::string>& oids, Deadline deadline,
                                    const std::string& configuredSshCommand = {});
  // The conversation itself over a connection already made (`input` reads the remote,
  // `output` writes to it; may be one descriptor).
  static std::optional<Sizes> ask(int input, int output, const std::vector<std::string>& oids, Deadline deadline);
};

}  // namespace velmora::host

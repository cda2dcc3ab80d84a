// RemoteURL: a remote's URL taken apart, for the transports the driver allows.
//
// Allowed are https://, ssh:// and the scp-like [user@]host:path, git://, file:// and an
// absolute local path. Everything else is refused with a message for the user: other
// schemes (http:// included), remote helpers ("ext::...", "xxx::..."), text that git or
// ssh would take for an option (a leading "-", a host or user starting with "-"), control
// characters, relative paths.
#pragma once

#include <string>

namespace velmora::host {

struct RemoteURL {
  enum class Transport { https, ssh, git, file };

  Transport transport = Transport::file;
  std::string user;  // ssh only, may be empty
  std::string host;  // empty for file
  std::string port;  // digits, may be empty
  std::string path;  // file: absolute; scp-like ssh: as written after ":"; else from the first "/" on

  // Throws std::invalid_argument with the reason.
  static RemoteURL parse(const std::string& url);
};

}  // namespace velmora::host

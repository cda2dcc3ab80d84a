#include "host/git/RemoteURL.h"

#include <cctype>
#include <stdexcept>
#include <string_view>

namespace velmora::host {

namespace {

[[noreturn]] void refuse(const std::string& url, const std::string& why) {
  throw std::invalid_argument("cannot use the remote \"" + url + "\": " + why);
}

bool isHostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

bool validHost(std::string_view host) {
  // A leading "-" would let ssh read the host as an option.
  if (host.empty() || host.front() == '-' || host.front() == '.') return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    // Checks the characters between the brackets, not that they form a valid address; that is left
    // to whoever connects.
    for (char c : host.substr(1, host.size() - 2)) {
      if (!(isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
    }
    return true;
  }
  for (char c : host) {
    if (!isHostCharacter(c)) return false;
  }
  return true;
}

bool validUser(std::string_view user) {
  if (user.empty() || user.front() == '-') return false;
  for (char c : user) {
    // A ":" is not among these characters, so "user:password@host" is refused.
    if (!isHostCharacter(c) && c != '+') return false;
  }
  return true;
}

bool validPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  // The subtraction rejects 0 as well: it wraps round to the largest unsigned value. 65535 gives
  // 65534 and passes, 65536 gives 65535 and does not. Five digits at most keep stoul within range.
  return std::stoul(std::string(port)) - 1 < 65535;
}

// "[user@]host[:port]" up to the path's "/", into `result`.
void parseAuthority(const std::string& url, std::string_view authority, bool userAllowed, RemoteURL& result) {
  // The last "@" divides user from host, so a second one lands in the user name, where validUser()
  // refuses it.
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    if (!userAllowed) refuse(url, "a user name belongs in the credential helper, not in the URL");
    result.user = std::string(authority.substr(0, at));
    if (!validUser(result.user)) refuse(url, "the user name is not valid");
    authority.remove_prefix(at + 1);
  }
  const size_t close = authority.rfind(']');
  const size_t colon = authority.rfind(':');
  // A colon inside brackets belongs to the address. "[::1]:22" has its last colon after the "]"
  // and gives port 22; "[::1]" has it before and gives no port.
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    result.port = std::string(authority.substr(colon + 1));
    if (!validPort(result.port)) refuse(url, "the port is not valid");
    authority = authority.substr(0, colon);
  }
  result.host = std::string(authority);
  if (!validHost(result.host)) refuse(url, "the host name is not valid");
}

}  // namespace

RemoteURL RemoteURL::parse(const std::string& url) {
  if (url.empty()) refuse(url, "it is empty");
  if (url.front() == '-') refuse(url, "it starts with \"-\", which git would take for an option");
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f) refuse(url, "it contains a control character");
  }
  RemoteURL result;
  const size_t schemeEnd = url.find("://");
  // A remote helper is named as git reads one: a scheme's characters, then "::" (the "::"
  // of an IPv6 address in brackets is not one).
  size_t helper = 0;
  while (helper < url.size() && (std::isalpha(static_cast<unsigned char>(url[helper])) ||
                                 (helper > 0 && (std::isdigit(static_cast<unsigned char>(url[helper])) ||
                                                 url[helper] == '+' || url[helper] == '-' || url[helper] == '.')))) {
    ++helper;
  }
  if (url.compare(helper, 2, "::") == 0) refuse(url, "remote helpers (\"" + url.substr(0, helper) + "::\") are not allowed");
  if (schemeEnd != std::string::npos) {
    const std::string scheme = url.substr(0, schemeEnd);
    const std::string_view rest = std::string_view(url).substr(schemeEnd + 3);
    const size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    // The path keeps its leading "/". Without a slash the rest is wholly authority and the path
    // stays empty, which is refused below.
    result.path = slash == std::string_view::npos ? std::string() : std::string(rest.substr(slash));
    if (scheme == "file") {
      if (!authority.empty() && authority != "localhost") refuse(url, "a file URL names no other host");
      if (result.path.empty()) refuse(url, "it names no path");
      result.transport = Transport::file;
      return result;
    }
    if (scheme == "https") {
      result.transport = Transport::https;
    } else if (scheme == "ssh") {
      result.transport = Transport::ssh;
    } else if (scheme == "git") {
      result.transport = Transport::git;
    } else {
      refuse(url, "only https://, ssh://, git://, file:// and user@host:path remotes are allowed");
    }
    parseAuthority(url, authority, result.transport != Transport::git, result);
    // A lone "/" counts as no repository.
    if (result.path.size() < 2) refuse(url, "it names no repository");
    return result;
  }
  if (url.front() == '/') {
    // The transport keeps the value a new RemoteURL has.
    result.path = url;
    return result;
  }
  // The scp-like form: a ":" before any "/", past the brackets of an IPv6 host
  // ("user@[::1]:path").
  const size_t at = url.find('@');
  const size_t hostStart = at == std::string::npos ? 0 : at + 1;
  const size_t bracket = url.compare(hostStart, 1, "[") == 0 ? url.find(']', hostStart) : std::string::npos;
  // The search starts past the bracket, so that in "user@[::1]:path" the colon found is the one
  // before the path, not one of the address.
  const size_t colon = url.find(':', bracket == std::string::npos ? 0 : bracket);
  const size_t slash = url.find('/');
  // A slash before the colon, as in "./a:b", makes the text a relative path, which is refused
  // along with text that has no colon.
  if (colon == std::string::npos || (slash != std::string::npos && slash < colon)) {
    refuse(url, "a local repository is named by its absolute path");
  }
  result.transport = Transport::ssh;
  parseAuthority(url, std::string_view(url).substr(0, colon), true, result);
  if (!result.port.empty()) refuse(url, "the host name is not valid");
  // What follows the colon is path, not port: "host:22/repo" means the path "22/repo". It may be
  // relative, so unlike in the other forms it could start with "-" and has to be checked.
  result.path = url.substr(colon + 1);
  if (result.path.empty() || result.path.front() == '-') refuse(url, "it names no repository");
  return result;
}

}  // namespace velmora::host

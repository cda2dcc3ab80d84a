/*
 * Establishes that the app group's directory is a private, writable directory of the current user,
 * and later that a socket lies directly inside it. resolve gathers the inputs from the bundle, its
 * signature and the platform and passes them to validated, which checks identity, canonical path,
 * ownership, path length and finally real write access. An object is constructed only after all of
 * these pass, so validateSocket can build on the stored directory. Each refusal throws the same
 * Failure, which does not say which step failed.
 */
#include "fskit/bridge/FSBridgeContainer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/AppGroupContainer.h"
#include "platform/CodeSigning.h"
#include "platform/UUID.h"
#include "platform/UniqueDescriptor.h"

namespace velmora {

namespace {

constexpr const char* kFailureDescription =
    "The Lumatrove private filesystem connection is unavailable. Reinstall the complete signed app.";
constexpr const char* kGroupIdentifierKey = "VelmoraAppGroupIdentifier";
constexpr const char* kProbePrefix = ".vq-access-";
// "/" + "b" + 16 hexadecimal digits must still fit the 103 usable bytes of a socket address.
constexpr size_t kSocketNameRoom = 18;
constexpr size_t kMaximumSocketPath = 103;

[[noreturn]] void fail() { throw FSBridgeContainer::Failure::unavailable(); }

// Type and permissions must match exactly, not just include the wanted bits: for 0700, both 0750
// and 01700 are refused.
bool ownedByUserWithMode(const struct stat& st, mode_t type, mode_t permissions) {
  return st.st_uid == getuid() && (st.st_mode & S_IFMT) == type && (st.st_mode & 07777) == permissions;
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Steps shared by resolve and validated: the identifier's form, its tie to the team, and its
// presence in the signed group list (which must be a list of strings).
void checkIdentity(const std::optional<std::string>& groupIdentifier, const std::optional<nlohmann::json>& signedGroups,
                   const std::optional<std::string>& teamIdentifier, bool (*validIdentifier)(const std::string&)) {
  // Must come first, because the next lines dereference the identifier.
  if (!groupIdentifier || !validIdentifier(*groupIdentifier)) fail();
  // Team "ABCDE12345" is tied to the group "ABCDE12345.vq" and no other.
  if (!teamIdentifier || *groupIdentifier != *teamIdentifier + ".vq") fail();
  if (!signedGroups || !signedGroups->is_array()) fail();
  // The loop does not stop at a match, so an entry that is not a string fails the list even when
  // it follows the wanted identifier.
  bool listed = false;
  for (const nlohmann::json& group : *signedGroups) {
    if (!group.is_string()) fail();
    if (group.get_ref<const std::string&>() == *groupIdentifier) listed = true;
  }
  if (!listed) fail();
}

}  // namespace

std::string FSBridgeContainer::Failure::errorDescription() const { return kFailureDescription; }

// Returns a string constant, so nothing is allocated and the pointer stays valid after the
// exception is gone.
const char* FSBridgeContainer::Failure::what() const noexcept { return kFailureDescription; }

// Accepts ten digits or capital letters followed by ".vq", 13 bytes in all. The size test comes
// first because compare throws when its start position lies past the end.
bool FSBridgeContainer::validIdentifier(const std::string& identifier) {
  if (identifier.size() != 13 || identifier.compare(10, 3, ".vq") != 0) return false;
  for (size_t i = 0; i < 10; ++i) {
    char c = identifier[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

// An info value that is missing or not a string leaves the identifier empty, which checkIdentity
// refuses before it is dereferenced for the platform lookup. validated repeats the identity check
// because it can also be called directly.
FSBridgeContainer FSBridgeContainer::resolve(const Bundle& bundle) {
  std::optional<std::string> groupIdentifier;
  if (auto value = bundle.infoValue(kGroupIdentifierKey); value && value->is_string()) {
    groupIdentifier = value->get<std::string>();
  }
  SigningInformation signing = CodeSigning::read(bundle);
  checkIdentity(groupIdentifier, signing.applicationGroups, signing.teamIdentifier, &validIdentifier);
  std::optional<URL> containerURL = AppGroupContainer::containerURL(*groupIdentifier);
  return validated(groupIdentifier, signing.applicationGroups, signing.teamIdentifier, containerURL);
}

FSBridgeContainer FSBridgeContainer::validated(const std::optional<std::string>& groupIdentifier,
                                               const std::optional<nlohmann::json>& signedGroups,
                                               const std::optional<std::string>& teamIdentifier,
                                               const std::optional<URL>& containerURL) {
  checkIdentity(groupIdentifier, signedGroups, teamIdentifier, &validIdentifier);

  if (!containerURL || !containerURL->isFileURL()) fail();
  const std::string path = containerURL->path();
  // The system calls below stop at a NUL byte, so with one inside they would check a shorter path
  // than the one stored.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) fail();

  // The canonical path must be the path itself: no symbolic link, "." or ".." component or
  // doubled separator may stand between the signed identity and the directory we vouch for.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  // realpath gives null when a component is missing. A path such as "/a/../b" resolves to "/b",
  // differs from the input and is refused, as is one with a trailing slash.
  if (!resolved || path != resolved.get()) fail();

  // The ownership check and the write probe both use this descriptor, so they concern the same
  // directory even if the path is replaced in between.
  UniqueDescriptor directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!directory.valid()) fail();
  struct stat st {};
  if (::fstat(directory.get(), &st) != 0 || !ownedByUserWithMode(st, S_IFDIR, 0700)) fail();

  // A directory path of 85 bytes passes, since 85 + 18 = 103; one of 86 bytes fails.
  if (path.size() + kSocketNameRoom > kMaximumSocketPath) fail();

  verifyAccess(directory.get());
  return FSBridgeContainer(*groupIdentifier, *containerURL);
}

// Owner and mode bits alone do not prove that this process may use the directory, since a sandbox
// can still deny it. Creating, writing, reading back and removing a file does.
void FSBridgeContainer::verifyAccess(int directory) {
  const std::string name = kProbePrefix + UUID::random().uuidString();
  // O_EXCL makes the call fail if the name exists, so an existing file is never opened or later
  // unlinked. A umask that strips owner bits makes the 0600 check below fail.
  UniqueDescriptor probe(::openat(directory, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!probe.valid()) fail();

  auto proved = [&] {
    struct stat st {};
    if (::fstat(probe.get(), &st) != 0 || !ownedByUserWithMode(st, S_IFREG, 0600)) return false;
    const char written = 'R';
    ssize_t n;
    do n = ::write(probe.get(), &written, 1);
    while (n < 0 && errno == EINTR);
    if (n != 1) return false;
    char readBack = 0;
    // The write moved the file offset to 1, so a plain read would find the end of the file; pread
    // reads from offset 0.
    do n = ::pread(probe.get(), &readBack, 1, 0);
    while (n < 0 && errno == EINTR);
    return n == 1 && readBack == written;
  };
  // Removes the probe before throwing. The result of unlinkat is ignored here because the check
  // has failed already.
  if (!proved()) {
    ::unlinkat(directory, name.c_str(), 0);
    fail();
  }
  // A probe that cannot be removed counts as failed access.
  if (::unlinkat(directory, name.c_str(), 0) != 0) fail();
}

void FSBridgeContainer::validateSocket(const std::string& path) const {
  const std::string prefix = directory_.path() + "/";
  // The prefix ends in a slash, so for a container "/x/group" a path under "/x/group2" does not
  // match.
  if (path.size() < prefix.size() || path.compare(0, prefix.size(), prefix) != 0) fail();
  if (path.find('\0') != std::string::npos) fail();
  const std::string_view name = std::string_view(path).substr(prefix.size());
  // Seventeen bytes are the "b" and 16 digits. As the digit check admits no slash or dot, the name
  // cannot lead into a subdirectory or back out.
  if (name.size() != 17 || name.front() != 'b') fail();
  for (char c : name.substr(1)) {
    if (!isLowerHex(c)) fail();
  }
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a valid socket is refused for its type.
  if (::lstat(path.c_str(), &st) != 0 || !ownedByUserWithMode(st, S_IFSOCK, 0600)) fail();
}

}  // namespace velmora

// Browsing and editing a tree served by the real velmora-service through the volume's own
// operations: lookups, attributes, a listing that spans pages, opens, reads, writes and
// closes. At every pause of the workload the service's own accounting (lookup references,
// file handles, directory handles) must equal what the volume's tables hold.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fskit/bridge/FSBridgeConfiguration.h"
#include "fskit/volume/VelmoraVolume.h"
#include "platform/URL.h"
#include "tests/support/LaunchedService.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/volume/ListingPacker.h"
#include "tests/volume/VolumeTestSupport.h"

namespace velmora {
namespace {

using Access = VelmoraVolumeTestAccess;
using testing::expectSettled;
using testing::ListingPacker;
using testing::ReplyRecorder;
using testing::TemporaryDirectory;
using testing::waitUntil;
using namespace std::chrono_literals;

constexpr int64_t MiB = 1048576;
constexpr int kListedFiles = 3000;  // more than one "readdir" page of 2,048

// Values repeat after 251 bytes, a prime, so data moved by a power-of-two block size does not
// match its surroundings. With seed 7 the first bytes are 7, 138 and 18, the last from (262 + 7) %
// 251.
std::vector<uint8_t> pattern(size_t count, unsigned seed) {
  std::vector<uint8_t> bytes(count);
  for (size_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>((i * 131 + seed) % 251);
  return bytes;
}

// A file that cannot be opened gives an empty vector, which then fails the comparison with the
// expected bytes.
std::vector<uint8_t> fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary, so the file is closed, and its data written out, when the statement
// ends.
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// velmora-service on a fresh tree, and a volume on its connection document.
class ServedTreeTest : public ::testing::Test {
 protected:
  // The whole tree is written before the service starts. The client comes last, because it loads
  // the connection document from the resource directory that was passed to the service.
  void SetUp() override {
    ::mkdir(servedRoot().c_str(), 0755);
    ::mkdir(directory.file("res").c_str(), 0755);
    ::mkdir((servedRoot() + "/docs").c_str(), 0755);
    for (int i = 0; i < kListedFiles; ++i) {
      std::ofstream(servedRoot() + "/docs/note-" + std::to_string(i) + ".txt") << i;
    }
    // One byte more than a whole number of MiB, 3,145,729 in all, so reading it has to get an odd
    // tail right.
    writeFile(servedRoot() + "/big.bin", pattern(3 * MiB + 1, 7));
    writeFile(servedRoot() + "/hello.txt", {'h', 'e', 'l', 'l', 'o', '\n'});

    try {
      service = std::make_unique<testing::LaunchedService>(
          std::vector<std::string>{VELMORA_BINARY_DIR "/service/velmora-service", "--root", servedRoot(), "--resource",
                                   directory.file("res"), "--container", directory.file("c"), "--report",
                                   reportPath()},
          std::string(), 30s);
    } catch (const std::runtime_error& error) {
      // A fatal failure in SetUp makes GoogleTest skip the test body but still run TearDown, which
      // is why TearDown checks the pointer first.
      FAIL() << error.what();
    }
    auto client = std::make_shared<FSBridgeClient>(
        FSBridgeConfiguration::load(URL::fileURL(directory.file("res/connection.json")), std::nullopt));
    volume = std::make_shared<VelmoraVolume>(client, UUID::random(), false);
  }

  void TearDown() override {
    if (service) service->terminate(30s);
  }

  std::string servedRoot() const { return directory.file("root"); }
  std::string reportPath() const { return directory.file("report.json"); }

  // The service's accounting now, written on SIGUSR1 (bounded wait for the new report).
  Access::Holdings reported() {
    ::unlink(reportPath().c_str());
    // The old report was removed before the signal, so a file that appears afterwards is the new
    // one. Without that step the wait would end at once on stale counts.
    if (!service->sendSignal(SIGUSR1)) {
      ADD_FAILURE() << "the service is gone";
      return {};
    }
    if (!waitUntil([&] { return ::access(reportPath().c_str(), F_OK) == 0; })) {
      ADD_FAILURE() << "no report";
      return {};
    }
    std::stringstream text;
    text << std::ifstream(reportPath()).rdbuf();
    // Parsing without exceptions turns bad text into a discarded value, which the next check
    // reports as an unreadable report.
    const nlohmann::json report = nlohmann::json::parse(text.str(), nullptr, false);
    if (!report.is_object()) {
      ADD_FAILURE() << "unreadable report: " << text.str();
      return {};
    }
    // The order must match the fields of Holdings: lookup references, file handles, directory
    // handles.
    return {report.value("lookup_references", uint64_t{0}), report.value("handles", uint64_t{0}),
            report.value("directory_handles", uint64_t{0})};
  }

  // A pause of the workload: nothing runs, and the service holds for the volume exactly
  // what the volume's tables say it holds.
  void expectServiceAgrees(const char* pause, Access::Holdings expected) {
    SCOPED_TRACE(pause);
    // Has to come first, since an operation still running could change either side between the two
    // readings.
    expectSettled(*volume);
    const Access::Holdings held = Access::holdings(*volume);
    // The volume is held against the test's own numbers and the service against the volume, so a
    // failure shows which of the two has miscounted.
    EXPECT_EQ(held, expected) << "volume holds " << held.lookupReferences << " references, " << held.handles
                              << " handles, " << held.directoryHandles << " directory handles";
    // This local hides the fixture's service pointer for the rest of the function; reported()
    // still uses the member.
    const Access::Holdings service = reported();
    EXPECT_EQ(service, held) << "service counts " << service.lookupReferences << " references, "
                             << service.handles << " handles, " << service.directoryHandles
                             << " directory handles";
  }

  std::shared_ptr<FSItem> activate() {
    auto reply = testing::ItemRecorder::make();
    volume->activate(FSTaskOptions{}, reply->handler());
    auto [item, error] = reply->first();
    EXPECT_EQ(error, std::nullopt);
    return item;
  }

  // Each successful call adds one reference, even for a name already known, so the callers'
  // expected counts depend on how often it is used.
  std::shared_ptr<FSItem> lookup(const std::string& name, const std::shared_ptr<FSItem>& directory) {
    auto reply = ReplyRecorder<std::shared_ptr<FSItem>, std::optional<FSFileName>, FSError>::make();
    volume->lookupItem(FSFileName(name), directory, reply->handler());
    auto [item, foundName, error] = reply->first();
    EXPECT_EQ(error, std::nullopt) << name;
    return item;
  }

  FSItemAttributes attributes(const std::shared_ptr<FSItem>& item) {
    auto reply = ReplyRecorder<std::optional<FSItemAttributes>, FSError>::make();
    // Only size and type are requested, so other fields of the result should not be relied on.
    volume->getAttributes(FSItemGetAttributesRequest(kFSItemAttributeSize | kFSItemAttributeType), item,
                          reply->handler());
    auto [found, error] = reply->first();
    EXPECT_EQ(error, std::nullopt);
    return found.value_or(FSItemAttributes{});
  }

  // One enumeration call; returns the verifier to continue with.
  FSDirectoryVerifier enumerate(const std::shared_ptr<FSItem>& directory, const std::shared_ptr<ListingPacker>& packer,
                                FSDirectoryCookie cookie, FSDirectoryVerifier verifier) {
    // The packer counts entries per call, so a new count has to be started before the volume
    // begins to pack.
    packer->nextCall();
    auto reply = ReplyRecorder<FSDirectoryVerifier, FSError>::make();
    volume->enumerateDirectory(directory, cookie, verifier, std::nullopt, packer, reply->handler());
    auto [next, error] = reply->first();
    EXPECT_EQ(error, std::nullopt);
    return next;
  }

  FSError open(const std::shared_ptr<FSItem>& item, FSOpenModes modes) {
    auto reply = testing::ErrorRecorder::make();
    volume->openItem(item, modes, reply->handler());
    return std::get<0>(reply->first());
  }

  // The modes passed are the ones to keep, not the ones to close: kFSOpenModeRead gives up writing
  // alone, and 0 closes everything.
  FSError close(const std::shared_ptr<FSItem>& item, FSOpenModes keeping) {
    auto reply = testing::ErrorRecorder::make();
    volume->closeItem(item, keeping, reply->handler());
    return std::get<0>(reply->first());
  }

  std::pair<size_t, FSError> read(const std::shared_ptr<FSItem>& item, off_t offset,
                                  const std::shared_ptr<FSMutableFileDataBuffer>& buffer) {
    auto reply = ReplyRecorder<size_t, FSError>::make();
    // Asks for as many bytes as the buffer holds; the returned count can be smaller when the file
    // ends first.
    volume->read(item, offset, buffer->length(), buffer, reply->handler());
    auto [count, error] = reply->first();
    return {count, error};
  }

  std::pair<size_t, FSError> write(const std::shared_ptr<FSItem>& item, std::vector<uint8_t> bytes, off_t offset) {
    auto reply = ReplyRecorder<size_t, FSError>::make();
    volume->write(std::move(bytes), item, offset, reply->handler());
    auto [count, error] = reply->first();
    return {count, error};
  }

  // Declared first so that it is destroyed last, after the volume and the service that work on the
  // files in it.
  TemporaryDirectory directory;
  std::unique_ptr<testing::LaunchedService> service;
  std::shared_ptr<VelmoraVolume> volume;
};

// One long scenario, because the counts build on each other: each pause states the totals as
// references, file handles, directory handles, and a step that leaks shows up at the next pause.
TEST_F(ServedTreeTest, BrowseAndEditAServedTreeWithTheServiceAgreeingAtEveryPause) {
  ASSERT_TRUE(service);
  auto root = activate();
  ASSERT_TRUE(root);
  expectServiceAgrees("activated", {0, 0, 0});

  // Lookups: one reference each, two for a name looked up twice.
  auto docs = lookup("docs", root);
  ASSERT_TRUE(docs);
  // The second lookup must return the same item and still count: docs has 2 references, big.bin
  // and hello.txt 1 each, which makes the 4 expected below.
  EXPECT_EQ(lookup("docs", root), docs);
  auto big = lookup("big.bin", root);
  auto hello = lookup("hello.txt", root);
  ASSERT_TRUE(big && hello);
  EXPECT_EQ(attributes(big).size, static_cast<uint64_t>(3 * MiB + 1));
  EXPECT_EQ(attributes(docs).type, FSItemType::directory);
  expectServiceAgrees("looked up", {4, 0, 0});

  // A listing of 3,000 entries, 700 per call: two "readdir" pages, six calls, the
  // session's directory handle held in between and given back at the end.
  auto packer = std::make_shared<ListingPacker>(700);
  // Cookie 0 and verifier 0 start a listing; later calls pass the last cookie packed and the
  // verifier returned by the call before.
  FSDirectoryVerifier verifier = enumerate(docs, packer, 0, 0);
  EXPECT_NE(verifier, 0u);
  EXPECT_EQ(packer->packedThisCall(), 700u);
  expectServiceAgrees("inside the listing", {4, 0, 1});
  int calls = 1;
  // Stops after a call that packs nothing. The limit of 100 keeps a listing that does not advance
  // from looping without end.
  while (packer->packedThisCall() > 0 && calls < 100) {
    verifier = enumerate(docs, packer, packer->lastCookie, verifier);
    calls += 1;
    // Three calls have handed out 2,100 entries, more than one page of 2,048, so the fourth must
    // be served from the second page under the same directory handle.
    if (calls == 4) expectServiceAgrees("listing on its second page", {4, 0, 1});
  }
  // There are 3,002 entries with "." and "..": four calls of 700 make 2,800, the fifth packs the
  // last 202, and the sixth finds nothing left.
  EXPECT_EQ(calls, 6);
  std::set<std::string> listed(packer->names.begin(), packer->names.end());
  EXPECT_EQ(packer->names.size(), listed.size()) << "an entry was handed out twice";
  EXPECT_EQ(listed.size(), static_cast<size_t>(kListedFiles) + 2);
  EXPECT_TRUE(listed.count(".") && listed.count("..") && listed.count("note-0.txt") && listed.count("note-2999.txt"));
  // The directory handle is gone, while the references are still 4: listing 3,000 names counts as
  // no lookup.
  expectServiceAgrees("listing done", {4, 0, 0});

  // Reads: through the file's own handle, and through a temporary one.
  ASSERT_EQ(open(big, kFSOpenModeRead), std::nullopt);
  expectServiceAgrees("big.bin open for reading", {4, 1, 0});
  auto buffer = std::make_shared<FSMutableFileDataBuffer>(3 * MiB + 1);
  auto [count, readError] = read(big, 0, buffer);
  EXPECT_EQ(readError, std::nullopt);
  EXPECT_EQ(count, static_cast<size_t>(3 * MiB + 1));
  // Compared inside EXPECT_TRUE so that a mismatch does not print the contents of both 3 MiB
  // buffers.
  EXPECT_TRUE(buffer->bytes() == pattern(3 * MiB + 1, 7)) << "bytes differ";
  auto small = std::make_shared<FSMutableFileDataBuffer>(100);
  // hello.txt has not been opened, so the volume needs a handle just for this read. The buffer
  // asks for 100 bytes and the file ends after 6.
  std::tie(count, readError) = read(hello, 0, small);
  EXPECT_EQ(readError, std::nullopt);
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(std::string(small->bytes().begin(), small->bytes().begin() + 6), "hello\n");
  // Still the one handle of big.bin, so the handle used for hello.txt was given back after the
  // read.
  expectServiceAgrees("read through both kinds of handle", {4, 1, 0});

  // Writes: an edit in place and a 2.5 MiB append, the cached size following them.
  ASSERT_EQ(open(hello, kFSOpenModeRead | kFSOpenModeWrite), std::nullopt);
  // Opening for both modes takes two handles, one for reading and one for writing, on top of the
  // one for big.bin.
  expectServiceAgrees("hello.txt open for reading and writing", {4, 3, 0});
  auto [written, writeError] = write(hello, {'H'}, 0);
  EXPECT_EQ(writeError, std::nullopt);
  EXPECT_EQ(written, 1u);
  const std::vector<uint8_t> appended = pattern(2 * MiB + MiB / 2, 3);
  // Offset 6 is the current end of the file, so the write extends it without a gap: 6 + 2,621,440
  // bytes gives the size checked below.
  std::tie(written, writeError) = write(hello, appended, 6);
  EXPECT_EQ(writeError, std::nullopt);
  EXPECT_EQ(written, appended.size());
  EXPECT_EQ(attributes(hello).size, 6 + appended.size());
  auto back = std::make_shared<FSMutableFileDataBuffer>(6);
  // The edit has to be visible through the file's read handle while the write handle is still
  // open.
  std::tie(count, readError) = read(hello, 0, back);
  EXPECT_EQ(std::string(back->bytes().begin(), back->bytes().end()), "Hello\n");

  // Close down to reading, then everything.
  ASSERT_EQ(close(hello, kFSOpenModeRead), std::nullopt);
  // Only the write handle of hello.txt went, from 3 handles to 2; its read handle and that of
  // big.bin remain.
  expectServiceAgrees("hello.txt kept for reading", {4, 2, 0});
  ASSERT_EQ(close(hello, 0), std::nullopt);
  ASSERT_EQ(close(big, 0), std::nullopt);
  // Closing files does not touch lookup references, so the 4 from the lookups are still held on
  // both sides.
  expectServiceAgrees("everything closed", {4, 0, 0});

  std::vector<uint8_t> expected{'H', 'e', 'l', 'l', 'o', '\n'};
  expected.insert(expected.end(), appended.begin(), appended.end());
  // Reads the file from disk, past the volume and the service, so the data must have reached the
  // served tree and not just a cache.
  EXPECT_TRUE(fileBytes(servedRoot() + "/hello.txt") == expected) << "the served file differs";
  // big.bin was opened for reading only and must come out of the workload unchanged.
  EXPECT_TRUE(fileBytes(servedRoot() + "/big.bin") == pattern(3 * MiB + 1, 7));
}

}  // namespace
}  // namespace velmora

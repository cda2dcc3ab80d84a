// Decoding a full directory page (2048 entries) as the volume does for every readdir, with the
// record decoder the bridge uses (simdjson DOM) and, for comparison, the same strict walk over
// an nlohmann::json tree. Encoding the same page (the service's side) is measured with the
// bridge's own writer and, for comparison, through an nlohmann::ordered_json tree.
//
//   scripts/bench.sh   or   build/<dir>/bench/velmora_bench_bridge --benchmark_filter=Page

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "fskit/bridge/FSBridgeRequest.h"
#include "fskit/bridge/FSBridgeResponse.h"

namespace velmora {
namespace {

// Builds a page with the bridge's own types and encode(), so both decoders read exactly what the
// bridge writes. Names, inodes, sizes and offsets differ between entries, and every tenth entry is
// a directory: 205 of 2048.
std::string pageText(int entries) {
  FSBridgeResponse page;
  page.entries.emplace();
  for (int i = 0; i < entries; ++i) {
    FSBridgeNode node;
    node.inode = 1000000 + static_cast<uint64_t>(i);
    node.generation = 7;
    node.attributes.size = 4096 + static_cast<uint64_t>(i) * 37;
    node.attributes.nlink = 1;
    node.attributes.mode = 0100644;
    node.attributes.type = (i % 10 == 0) ? FileType::dir : FileType::file;
    node.attributes.uid = 501;
    node.attributes.gid = 20;
    // Nineteen digits fit an int64_t but exceed the 53 bits a double holds exactly, so a decoder
    // must keep these as integers.
    node.attributes.atimeNS = 1700000000123456789;
    node.attributes.mtimeNS = 1700000000123456789;
    node.attributes.ctimeNS = 1700000000123456789;
    node.attributes.birthtimeNS = 1700000000123456789;
    node.attributes.sizeKnown = true;
    page.entries->push_back({"source-file-" + std::to_string(i) + ".swift", static_cast<uint64_t>(i + 1), node});
  }
  // Equals the offset of the last entry, since entry i carries offset i + 1.
  page.nextOffset = static_cast<uint64_t>(entries);
  page.eof = false;
  return page.encode();
}

// Encoded on first use and then shared. The benchmarks call this before their timed loops, so
// building the page is not measured.
const std::string& page2048() {
  static const std::string text = pageText(2048);
  return text;
}

// --- The same strict rules over nlohmann::json, for comparison only. ---------------------

using Json = nlohmann::json;

// The parser stores integers without a minus sign as unsigned, so -1 and 1.0 are both refused. On
// failure out is left untouched.
bool u64(const Json& j, uint64_t& out) {
  if (!j.is_number_unsigned()) return false;
  out = j.get<uint64_t>();
  return true;
}
bool u32(const Json& j, uint32_t& out) {
  uint64_t wide;
  // Refuses 4294967296 instead of letting the cast wrap it to 0. The || reads wide only once u64()
  // has set it.
  if (!u64(j, wide) || wide > std::numeric_limits<uint32_t>::max()) return false;
  out = static_cast<uint32_t>(wide);
  return true;
}
bool i64(const Json& j, int64_t& out) {
  // Non-negative numbers arrive as unsigned, so they need their own upper bound:
  // 9223372036854775808 is refused here, while negative ones pass through the signed branch and
  // fractions fail.
  if (j.is_number_unsigned()) {
    if (j.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
  } else if (!j.is_number_integer()) {
    return false;
  }
  out = j.get<int64_t>();
  return true;
}

// Walks the members once and sets one bit per required key. The ten bits add up to 1023, so a
// missing "gid" leaves 991 and the object is refused. "size_known" is optional and has no bit;
// unknown keys are skipped.
bool attributes(const Json& j, FSBridgeAttributes& a) {
  if (!j.is_object()) return false;
  unsigned seen = 0;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const Json& v = it.value();
    bool ok = true;
    // The comma operator runs the conversion first and then marks the key as seen, even if the
    // value was bad; the check of ok at the end of the loop body catches that case.
    if (k == "size") ok = u64(v, a.size), seen |= 1;
    else if (k == "nlink") ok = u32(v, a.nlink), seen |= 2;
    else if (k == "mode") ok = u32(v, a.mode), seen |= 4;
    else if (k == "type") {
      seen |= 8;
      // The string test comes first because get_ref throws on a value of another type.
      auto t = v.is_string() ? fileTypeFromRawValue(v.get_ref<const std::string&>()) : std::nullopt;
      ok = t.has_value();
      if (t) a.type = *t;
    } else if (k == "uid") ok = u32(v, a.uid), seen |= 16;
    else if (k == "gid") ok = u32(v, a.gid), seen |= 32;
    else if (k == "atime_ns") ok = i64(v, a.atimeNS), seen |= 64;
    else if (k == "mtime_ns") ok = i64(v, a.mtimeNS), seen |= 128;
    else if (k == "ctime_ns") ok = i64(v, a.ctimeNS), seen |= 256;
    else if (k == "birthtime_ns") ok = i64(v, a.birthtimeNS), seen |= 512;
    else if (k == "size_known") {
      if (v.is_null()) a.sizeKnown.reset();
      else if (v.is_boolean()) a.sizeKnown = v.get<bool>();
      else ok = false;
    }
    if (!ok) return false;
  }
  return seen == 1023;
}

// Looks the three members up by key, so their order in the text does not matter. On failure n may
// be partly filled, and the caller must drop it.
bool node(const Json& j, FSBridgeNode& n) {
  if (!j.is_object()) return false;
  auto inode = j.find("inode"), generation = j.find("generation"), attrs = j.find("attributes");
  if (inode == j.end() || generation == j.end() || attrs == j.end()) return false;
  return u64(*inode, n.inode) && u64(*generation, n.generation) && attributes(*attrs, n.attributes);
}

// Returns nullopt on the first broken rule, so a partly filled response never reaches the caller.
// "version" and "errno" are required; "entries", "next_offset" and "eof" may be absent or null and
// then stay unset.
std::optional<FSBridgeResponse> nlohmannDecodePage(const std::string& text) {
  // With exceptions turned off, malformed text yields a discarded value, which the next line
  // tests.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  FSBridgeResponse r;
  auto version = j.find("version"), errorNumber = j.find("errno");
  if (version == j.end() || errorNumber == j.end() || !i64(*version, r.version)) return std::nullopt;
  int64_t e;
  // Range-checked before the cast, so an errno wider than 32 bits is refused, not truncated.
  if (!i64(*errorNumber, e) || e < INT32_MIN || e > INT32_MAX) return std::nullopt;
  r.errorNumber = static_cast<int32_t>(e);
  if (auto entries = j.find("entries"); entries != j.end() && !entries->is_null()) {
    if (!entries->is_array()) return std::nullopt;
    // Engaged before the loop, so an empty array decodes to an empty list, distinct from absent
    // entries.
    r.entries.emplace();
    r.entries->reserve(entries->size());
    for (const Json& item : *entries) {
      // Filled in place to avoid copying an entry; the reference is used only until the next
      // emplace_back.
      FSBridgeDirectoryEntry& entry = r.entries->emplace_back();
      if (!item.is_object()) return std::nullopt;
      auto name = item.find("name"), offset = item.find("offset"), n = item.find("node");
      if (name == item.end() || offset == item.end() || n == item.end() || !name->is_string()) return std::nullopt;
      entry.name = name->get<std::string>();
      if (!u64(*offset, entry.offset) || !node(*n, entry.node)) return std::nullopt;
    }
  }
  if (auto next = j.find("next_offset"); next != j.end() && !next->is_null()) {
    uint64_t value;
    if (!u64(*next, value)) return std::nullopt;
    r.nextOffset = value;
  }
  if (auto eof = j.find("eof"); eof != j.end() && !eof->is_null()) {
    if (!eof->is_boolean()) return std::nullopt;
    r.eof = eof->get<bool>();
  }
  return r;
}

// --- Benchmarks -------------------------------------------------------------------------

void BM_DecodePage2048_Simdjson(benchmark::State& state) {
  const std::string& text = page2048();
  for (auto _ : state) {
    auto response = FSBridgeResponse::decode(text);
    // Checks the entry count as well, so a decoder that dropped entries could not pass as a fast
    // one.
    if (!response || response->entries->size() != 2048) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(response);
  }
  // Counts the encoded text, so the rate is JSON bytes consumed per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["page_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_DecodePage2048_Simdjson)->Unit(benchmark::kMicrosecond);

// Uses the same text and the same check as the simdjson run, so the two times compare directly.
void BM_DecodePage2048_Nlohmann(benchmark::State& state) {
  const std::string& text = page2048();
  for (auto _ : state) {
    auto response = nlohmannDecodePage(text);
    if (!response || response->entries->size() != 2048) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(response);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodePage2048_Nlohmann)->Unit(benchmark::kMicrosecond);

// With no entries to walk, this shows mostly the fixed cost of one decode.
void BM_DecodeSmallReply(benchmark::State& state) {
  const std::string text = R"({"version":1,"errno":0,"handle":42})";
  for (auto _ : state) benchmark::DoNotOptimize(FSBridgeResponse::decode(text));
}
BENCHMARK(BM_DecodeSmallReply);

void BM_EncodePage2048(benchmark::State& state) {
  // Decoded once outside the loop, so only encode() is timed.
  auto page = FSBridgeResponse::decode(page2048());
  for (auto _ : state) benchmark::DoNotOptimize(page->encode());
}
BENCHMARK(BM_EncodePage2048)->Unit(benchmark::kMicrosecond);

// The same page written by building an nlohmann::ordered_json tree and dumping it.
void BM_EncodePage2048_Nlohmann(benchmark::State& state) {
  auto page = FSBridgeResponse::decode(page2048());
  for (auto _ : state) {
    // The tree is built anew in each iteration, so its allocations count towards the time along
    // with dump(). The ordered type keeps keys in the order they are added.
    nlohmann::ordered_json json = {{"version", page->version}, {"errno", page->errorNumber}};
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const FSBridgeDirectoryEntry& entry : *page->entries) {
      const FSBridgeAttributes& a = entry.node.attributes;
      nlohmann::ordered_json attributes = {
          {"size", a.size},          {"nlink", a.nlink},       {"mode", a.mode},
          {"type", rawValue(a.type)}, {"uid", a.uid},           {"gid", a.gid},
          {"atime_ns", a.atimeNS},   {"mtime_ns", a.mtimeNS},  {"ctime_ns", a.ctimeNS},
          {"birthtime_ns", a.birthtimeNS}};
      // An unset value leaves the key out, which attributes() above accepts.
      if (a.sizeKnown) attributes["size_known"] = *a.sizeKnown;
      // Nested lists of string-first pairs become JSON objects. The attributes are moved in
      // because they are rebuilt for each entry.
      entries.push_back({{"name", entry.name},
                         {"offset", entry.offset},
                         {"node", {{"inode", entry.node.inode},
                                   {"generation", entry.node.generation},
                                   {"attributes", std::move(attributes)}}}});
    }
    json["entries"] = std::move(entries);
    // Relies on pageText() having set both nextOffset and eof.
    json["next_offset"] = *page->nextOffset;
    json["eof"] = *page->eof;
    benchmark::DoNotOptimize(json.dump());
  }
}
BENCHMARK(BM_EncodePage2048_Nlohmann)->Unit(benchmark::kMicrosecond);

// The request is filled in once before the loop, so only its encoding is measured.
void BM_EncodeLookupRequest(benchmark::State& state) {
  FSBridgeRequest request("lookup");
  request.parent = 1;
  request.name = "Package.swift";
  for (auto _ : state) benchmark::DoNotOptimize(request.encode());
}
BENCHMARK(BM_EncodeLookupRequest);

}  // namespace
}  // namespace velmora

// Defines main(), so no other source linked into the same binary may define one.
BENCHMARK_MAIN();

/*
 * Reads and writes the statistics record as a JSON object, treating a partial record as a failure.
 * A new field needs a line in both `read` and `put`, a bit of its own, and a wider mask in the
 * final test.
 */
#include "fskit/bridge/FSBridgeStat.h"

#include "fskit/bridge/FSBridgeJSON.h"

namespace velmora {

namespace wirejson {

bool read(Element e, FSBridgeStat& out) {
  simdjson::dom::object object;
  if (e.get_object().get(object) != simdjson::SUCCESS) return false;
  // One bit per required key. A repeated key sets the same bit again, so unlike a counter it
  // cannot make up for a missing one.
  unsigned seen = 0;
  for (auto [key, value] : object) {
    bool ok = true;
    if (key == "block_size") ok = read(value, out.blockSize), seen |= 1u << 0;
    else if (key == "blocks") ok = read(value, out.blocks), seen |= 1u << 1;
    else if (key == "blocks_free") ok = read(value, out.blocksFree), seen |= 1u << 2;
    else if (key == "blocks_available") ok = read(value, out.blocksAvailable), seen |= 1u << 3;
    else if (key == "io_size") ok = read(value, out.ioSize), seen |= 1u << 4;
    else if (key == "inodes") ok = read(value, out.inodes), seen |= 1u << 5;
    else if (key == "inodes_free") ok = read(value, out.inodesFree), seen |= 1u << 6;
    if (!ok) return false;
  }
  // (1 << 7) - 1 is 127, all seven bits; without "inodes_free" the mask stops at 63 and the read
  // fails.
  return seen == (1u << 7) - 1;
}

void put(Writer& w, const FSBridgeStat& value) {
  w.beginObject();
  member(w, "block_size", value.blockSize);
  member(w, "blocks", value.blocks);
  member(w, "blocks_free", value.blocksFree);
  member(w, "blocks_available", value.blocksAvailable);
  member(w, "io_size", value.ioSize);
  member(w, "inodes", value.inodes);
  member(w, "inodes_free", value.inodesFree);
  w.endObject();
}

}  // namespace wirejson

std::string FSBridgeStat::encode() const { return wirejson::encodeRecord(*this); }

std::optional<FSBridgeStat> FSBridgeStat::decode(std::string_view json) {
  return wirejson::decodeDocument<FSBridgeStat>(json, [] { return FSBridgeStat{}; });
}

}  // namespace velmora

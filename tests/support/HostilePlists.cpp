/*
 * Builds property lists as raw byte strings that are costly or awkward to parse: deep nesting,
 * shared references, a reference cycle and a key holding a NUL. The binary builders write objects
 * whose references are indexes into one list, then hand that list to one assembler that adds the
 * header, offset table and trailer. The XML builders repeat opening and closing tags instead.
 */
#include "HostilePlists.h"

#include <cstdint>

namespace tavrin::test {

namespace {

// Bytes of v above width are dropped silently, so the caller picks a width that fits: 0x1234 at
// width 2 gives 12 34, at width 1 only 34.
void putBigEndian(std::string& out, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

std::string binaryPlistFromObjects(const std::vector<std::string>& objects, int refSize) {
  std::string out = "bplist00";
  std::vector<std::uint64_t> offsets;
  for (const auto& o : objects) {
    offsets.push_back(out.size());
    out += o;
  }
  const std::uint64_t table = out.size();
  // The table starts after every object, so a width that holds its position holds each object
  // offset too; a table at 17 needs 1 byte, one at 300 needs 2.
  const int offsetSize = table > 0xFFFFFF ? 8 : table > 0xFFFF ? 4 : table > 0xFF ? 2 : 1;
  for (auto off : offsets) putBigEndian(out, off, offsetSize);
  // The trailer is 32 bytes: 6 zeros, the two widths, then object count, top object index and
  // table position at 8 bytes each.
  out += std::string(6, '\0');
  out += static_cast<char>(offsetSize);
  out += static_cast<char>(refSize);
  putBigEndian(out, objects.size(), 8);
  putBigEndian(out, 0, 8);
  putBigEndian(out, table, 8);
  return out;
}

namespace {

std::string binaryPlist(const std::vector<std::string>& objects, int refSize) {
  return binaryPlistFromObjects(objects, refSize);
}

std::string ref(std::uint64_t index, int refSize) {
  std::string r;
  putBigEndian(r, index, refSize);
  return r;
}

// {"logLevel": object 2}: objects 0 (dict) and 1 (key); the caller's chain starts at 2.
std::vector<std::string> logLevelDict(int refSize) {
  return {"\xD1" + ref(1, refSize) + ref(2, refSize), "\x58logLevel"};
}

int refSizeFor(std::uint64_t count) { return count > 0xFFFF ? 4 : count > 0xFF ? 2 : 1; }

}  // namespace

std::string binaryUtf16NulKeyPlist() {
  // Explicit lengths keep the zero bytes, where a plain literal would end at the first one.
  return binaryPlist({std::string("\xD1\x01\x02", 3), std::string("\x62\x00\x41\x00\x00", 5), "\x09"}, 1);
}

std::string binaryDeepPlist(int levels) {
  // Dict, key and the empty innermost array make the 3 extra objects; 100000 levels give 100003
  // objects and 4-byte references.
  const int rs = refSizeFor(static_cast<std::uint64_t>(levels) + 3);
  auto objects = logLevelDict(rs);
  for (int i = 0; i < levels; ++i) objects.push_back("\xA1" + ref(objects.size() + 1, rs));
  objects.emplace_back("\xA0");
  return binaryPlist(objects, rs);
}

std::string binarySharedSubtreePlist(int levels) {
  // One-byte references reach index 255 and the leaf sits at levels + 2, so levels must not exceed
  // 253.
  const int rs = 1;
  auto objects = logLevelDict(rs);
  for (int i = 0; i < levels; ++i) {
    const auto next = ref(objects.size() + 1, rs);
    objects.push_back("\xA2" + next + next);
  }
  objects.emplace_back("\x54leaf");
  return binaryPlist(objects, rs);
}

std::string binaryCyclePlist() {
  auto objects = logLevelDict(1);
  // Object 2 points to object 3, which points back to dict 0.
  objects.emplace_back("\xA1\x03");
  objects.emplace_back(std::string("\xA1\x00", 2));
  return binaryPlist(objects, 1);
}

namespace {
const char* const kXmlHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n";
}

std::string xmlDeepArraysPlist(int levels) {
  std::string out = kXmlHead;
  out += "<dict><key>logLevel</key>";
  // Each level adds 15 characters, 7 to open and 8 to close.
  out.reserve(out.size() + static_cast<std::size_t>(levels) * 15 + 32);
  for (int i = 0; i < levels; ++i) out += "<array>";
  for (int i = 0; i < levels; ++i) out += "</array>";
  out += "</dict></plist>\n";
  return out;
}

std::string xmlDeepDictsPlist(int levels) {
  std::string out = kXmlHead;
  out.reserve(out.size() + static_cast<std::size_t>(levels) * 28 + 32);
  for (int i = 0; i < levels; ++i) out += "<dict><key>logLevel</key>";
  out += "<integer>2</integer>";
  for (int i = 0; i < levels; ++i) out += "</dict>";
  out += "</plist>\n";
  return out;
}

std::vector<HostilePlist> hostilePlists() {
  return {
      {"binary-utf16-nul-key", binaryUtf16NulKeyPlist()},
      {"binary-deep-100000", binaryDeepPlist(100000)},
      {"binary-shared-subtree-20", binarySharedSubtreePlist(20)},
      {"binary-shared-subtree-24", binarySharedSubtreePlist(24)},
      {"xml-deep-arrays-1000000", xmlDeepArraysPlist(1000000)},
      {"xml-deep-dicts-300000", xmlDeepDictsPlist(300000)},
  };
}

}  // namespace tavrin::test

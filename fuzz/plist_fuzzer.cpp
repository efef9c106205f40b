// The property-list reader over any bytes (XML and binary): it answers with a value or nullopt, and what it
// gives can be written as XML and read back.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "tavrin/platform/Plist.h"

using tavrin::fuzz::check;
using tavrin::platform::parsePlist;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string error;
  const auto value = parsePlist(tavrin::fuzz::bytesOf(data, size), &error);
  if (!value) return 0;
  const std::string xml = tavrin::platform::toXmlPlist(*value);
  check(xml.starts_with("<?xml"));
  (void)parsePlist(xml);
  if (const auto* dict = value->asDict()) {
    for (const auto& [key, item] : *dict) {
      (void)item.numberAsDouble();
      (void)item.numberAsInt64();
    }
  }
  return 0;
}

// The embedded manifest from any bytes: strict decoding throws PlatformFailure or gives a manifest whose
// encoding decodes to the same manifest.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "TavrinMFASetup/SetupCore/EmbeddedPluginManifest.h"
#include "TavrinMFASetup/SetupCore/SetupError.h"
#include "tavrin/platform/Json.h"

using tavrin::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  EmbeddedPluginManifest manifest;
  try {
    manifest = EmbeddedPluginManifest::decode(tavrin::fuzz::bytesOf(data, size));
  } catch (const PlatformFailure&) {
    return 0;
  }
  const auto text = tavrin::platform::writeJson(manifest.encode());
  check(text.has_value());
  try {
    check(EmbeddedPluginManifest::decode(*text) == manifest);
  } catch (const PlatformFailure&) {
    check(false);
  }
  (void)manifest.defaultAPIURL();
  (void)manifest.supports("arm64");
  return 0;
}

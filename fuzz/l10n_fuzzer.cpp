// The localization catalogs from any bytes: the input is a source catalog and, after a NUL, a translation.
// Strict decoding gives a localizer or a failure; a localizer answers every key, with or without arguments.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "TavrinMFASetup/Localization/L10nKey.h"
#include "TavrinMFASetup/Localization/Localizer.h"

using tavrin::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = tavrin::fuzz::bytesOf(data, size);
  const std::size_t nul = bytes.find('\0');
  const std::string_view source = bytes.substr(0, nul);
  std::optional<std::string> translation;
  if (nul != std::string_view::npos) translation = std::string(bytes.substr(nul + 1));

  (void)localizationPlaceholders(source);
  LocalizationDecodeFailure failure;
  const auto localizer = Localizer::decode(source, translation, {"de-DE", "en"}, &failure);
  if (!localizer) return 0;
  const std::map<std::string, std::string> arguments{{"name", "x"}, {"count", "3"}, {"path", "/tmp/{name}"}};
  for (L10nKey key : allL10nKeys()) {
    const auto content = localizer->content(LocalizedMessage(key, arguments));
    check(content.format == LocalizationTextFormat::plain || content.format == LocalizationTextFormat::markdown);
    (void)localizer->text(LocalizedMessage(key), /*useSource=*/true);
  }
  (void)localizer->locale();
  return 0;
}

// URLs from any text: a parsed URL keeps its text, its components are consistent with it, and resolving a
// second reference against it never fails in another way than nullopt.
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "tavrin/platform/Url.h"

using tavrin::fuzz::check;
using tavrin::platform::Url;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = tavrin::fuzz::bytesOf(data, size);
  // A NUL splits the input into a base and a reference.
  const std::size_t nul = bytes.find('\0');
  const std::string_view base = bytes.substr(0, nul);
  const std::string_view reference = nul == std::string_view::npos ? std::string_view() : bytes.substr(nul + 1);

  (void)tavrin::platform::percentDecode(bytes);
  const auto url = Url::parse(base);
  if (!url) return 0;
  check(url->absoluteString() == base);
  if (const auto scheme = url->scheme()) {
    for (char c : *scheme) check(!(c >= 'A' && c <= 'Z'));
  }
  (void)url->host();
  (void)url->port();
  (void)url->user();
  (void)url->password();
  (void)url->path();
  check(base.find(url->percentEncodedPath()) != std::string_view::npos);
  if (const auto query = url->query()) check(base.find(*query) != std::string_view::npos);
  if (const auto fragment = url->fragment()) check(base.find(*fragment) != std::string_view::npos);
  const auto items = url->queryItems();
  check(items.has_value() == url->query().has_value());
  if (const auto resolved = url->resolving(reference)) {
    check(Url::parse(resolved->absoluteString()).has_value());
  }
  return 0;
}

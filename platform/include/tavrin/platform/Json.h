#pragma once
// JSON through nlohmann-json, with a writer that produces the platform JSON writer's bytes where the
// system depends on them: compact, "/" escaped as "\/", non-ASCII as UTF-8, optional sorted keys, and
// top-level scalars rejected.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrin::platform {

using Json = nlohmann::ordered_json;

struct JsonWriteOptions {
  bool sortedKeys = false;
  bool prettyPrinted = false;  // two-space indent, " : " separators as the platform writes them
};

// nullopt when the top level is not an object or array (the platform writer refuses those), or a number is
// not finite.
std::optional<std::string> writeJson(const Json& value, JsonWriteOptions options = {});

// Deepest nesting of arrays and objects the reader accepts, as the platform's reader.
inline constexpr std::size_t kMaxJsonNesting = 512;

// Strict parse (the platform reader: any top-level value allowed when allowFragments is set, else only an
// object or array). nullopt on any syntax error or trailing garbage, or nesting deeper than kMaxJsonNesting.
std::optional<Json> parseJson(std::string_view text, bool allowFragments = false);

}  // namespace tavrin::platform

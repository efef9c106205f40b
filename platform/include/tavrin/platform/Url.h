#pragma once
// One URL type over uriparser that keeps the original text: absoluteString() is the text as given, and
// lengths are of that text. Parsing follows RFC 3986 as the platform's URL type does (an invalid reference
// gives nullopt).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::platform {

struct QueryItem {
  std::string name;
  std::optional<std::string> value;  // absent when the item has no '='
  bool operator==(const QueryItem&) const = default;
};

class Url {
 public:
  // NSURL URLWithString: nullopt when the text is empty or not a valid URI reference.
  static std::optional<Url> parse(std::string_view text);

  // NSURL URLWithString:relativeToURL: followed by absoluteURL (RFC 3986 section 5 resolution).
  std::optional<Url> resolving(std::string_view reference) const;

  const std::string& absoluteString() const { return text_; }

  // Components as the platform reports them: percent-decoded host without IPv6 brackets; nullopt when absent
  // (an empty host counts as absent).
  std::optional<std::string> scheme() const;        // lower-cased
  std::optional<std::string> host() const;
  std::optional<int> port() const;                  // nullopt when absent or not a number
  std::optional<std::string> user() const;
  std::optional<std::string> password() const;
  std::string path() const;                          // percent-decoded path, "" when empty
  std::string percentEncodedPath() const;            // the path as written
  std::optional<std::string> query() const;          // as written, without '?'; "" for a bare '?'
  std::optional<std::string> fragment() const;       // as written, without '#'

  // NSURLComponents.queryItems: split on '&', then at the first '='; names and values percent-decoded,
  // '+' left as '+'. nullopt when there is no query; an empty list for an empty query. Empty pieces stay as
  // items with an empty name ("a&&b" gives three items, "&" two).
  std::optional<std::vector<QueryItem>> queryItems() const;

 private:
  std::string text_;
  // Pieces as written (host without brackets), split once the whole text has been validated.
  std::optional<std::string> scheme_, userInfo_, host_, port_, query_, fragment_;
  std::string path_;
  bool hostIsIPv6_ = false;
};

// Percent-decodes; invalid escapes are kept as written.
std::string percentDecode(std::string_view s);

}  // namespace tavrin::platform

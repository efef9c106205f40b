/*
 * Splits URI references into pieces and hands them out, decoded where a getter calls for it.
 * uriparser judges whether a text is valid and resolves relative references, while the pieces are
 * cut from the text by hand and stored still percent-encoded. Splitting at delimiters comes before
 * decoding throughout, so an encoded delimiter is never taken for a real one. A piece that is
 * absent stays distinct from one that is present but empty.
 */
#include "tavrin/platform/Url.h"

#include <algorithm>
#include <climits>
#include <string>

#include <uriparser/Uri.h>

#include "tavrin/platform/Strings.h"

namespace tavrin::platform {

namespace {

std::string asciiLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Frees the uriparser members on every way out, but only once owned is set after a call that
// filled them.
struct UriHolder {
  UriUriA uri{};
  bool owned = false;
  ~UriHolder() {
    if (owned) uriFreeUriMembersA(&uri);
  }
};

// The parsed ranges point into text, so text has to outlive the holder.
bool validate(std::string_view text, UriHolder& holder) {
  const char* errorPos = nullptr;
  const char* first = text.empty() ? "" : text.data();  // uriparser refuses a null range
  if (uriParseSingleUriExA(&holder.uri, first, first + text.size(), &errorPos) != URI_SUCCESS) {
    return false;
  }
  holder.owned = true;
  return true;
}

}  // namespace

std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Index i + 2 must exist, so a cut-off "%4" at the end is copied as it stands, as is "%zz".
    // "%2F" gives 2 * 16 + 15 = 47, the slash. Output is not decoded again: "%252F" ends as "%2F".
    if (s[i] == '%' && i + 2 < s.size() && hexDigitValue(s[i + 1]) >= 0 && hexDigitValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexDigitValue(s[i + 1]) * 16 + hexDigitValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::optional<Url> Url::parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  UriHolder holder;
  if (!validate(text, holder)) return std::nullopt;

  // The text is a valid reference, so the generic split of RFC 3986 appendix B gives its pieces exactly.
  Url url;
  url.text_ = std::string(text);
  std::string_view rest = text;
  // The colon must come before any slash, question mark or hash, so "a/b:c" has no scheme.
  const std::size_t schemeEnd = rest.find_first_of(":/?#");
  if (schemeEnd != std::string_view::npos && schemeEnd > 0 && rest[schemeEnd] == ':') {
    url.scheme_ = std::string(rest.substr(0, schemeEnd));
    rest.remove_prefix(schemeEnd + 1);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    // Without a delimiter the search gives npos, which min turns into the remaining length.
    const std::size_t authEnd = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view auth = rest.substr(0, authEnd);
    rest.remove_prefix(authEnd);
    // User info is cut off first, or the colon in "u:p@h" would be read as the start of a port.
    const std::size_t at = auth.rfind('@');
    if (at != std::string_view::npos) {
      url.userInfo_ = std::string(auth.substr(0, at));
      auth.remove_prefix(at + 1);
    }
    // The colons inside brackets belong to the address: "[::1]:9" gives host "::1" and port "9".
    // Validation has already made sure of the closing bracket.
    if (!auth.empty() && auth.front() == '[') {
      const std::size_t close = auth.find(']');
      url.host_ = std::string(auth.substr(1, close - 1));
      url.hostIsIPv6_ = true;
      auth.remove_prefix(close + 1);
      if (!auth.empty() && auth.front() == ':') url.port_ = std::string(auth.substr(1));
    } else {
      const std::size_t colon = auth.rfind(':');
      url.host_ = std::string(auth.substr(0, colon));
      if (colon != std::string_view::npos) url.port_ = std::string(auth.substr(colon + 1));
    }
  }
  const std::size_t pathEnd = std::min(rest.find_first_of("?#"), rest.size());
  url.path_ = std::string(rest.substr(0, pathEnd));
  rest.remove_prefix(pathEnd);
  if (!rest.empty() && rest.front() == '?') {
    const std::size_t queryEnd = std::min(rest.find('#'), rest.size());
    url.query_ = std::string(rest.substr(1, queryEnd - 1));
    rest.remove_prefix(queryEnd);
  }
  if (!rest.empty() && rest.front() == '#') url.fragment_ = std::string(rest.substr(1));
  return url;
}

// Fails if either text is invalid or the base has no scheme. An empty reference is allowed here,
// although parse refuses an empty text.
std::optional<Url> Url::resolving(std::string_view reference) const {
  UriHolder base, rel, result;
  if (!validate(text_, base)) return std::nullopt;
  if (!validate(reference, rel)) return std::nullopt;
  if (uriAddBaseUriA(&result.uri, &rel.uri, &base.uri) != URI_SUCCESS) return std::nullopt;
  result.owned = true;
  int required = 0;
  if (uriToStringCharsRequiredA(&result.uri, &required) != URI_SUCCESS) return std::nullopt;
  // The required length leaves out the terminating null, hence the extra character, which the
  // resize below drops again.
  std::string text(static_cast<std::size_t>(required) + 1, '\0');
  int written = 0;
  if (uriToStringA(text.data(), &result.uri, required + 1, &written) != URI_SUCCESS) return std::nullopt;
  text.resize(std::char_traits<char>::length(text.c_str()));
  return parse(text);
}

std::optional<std::string> Url::scheme() const {
  if (!scheme_) return std::nullopt;
  return asciiLower(*scheme_);
}

std::optional<std::string> Url::host() const {
  if (!host_ || host_->empty()) return std::nullopt;
  return percentDecode(*host_);
}

std::optional<int> Url::port() const {
  if (!port_ || port_->empty()) return std::nullopt;
  long long v = 0;
  for (char c : *port_) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Checked after each digit, so v is at most INT_MAX before the next multiplication and cannot
    // overflow long long.
    if (v > INT_MAX) return std::nullopt;
  }
  return static_cast<int>(v);
}

// Cut at the first colon, then decoded: "a%3Ab:p" gives user "a:b" and password "p".
std::optional<std::string> Url::user() const {
  if (!userInfo_) return std::nullopt;
  return percentDecode(userInfo_->substr(0, userInfo_->find(':')));
}

std::optional<std::string> Url::password() const {
  if (!userInfo_) return std::nullopt;
  const std::size_t colon = userInfo_->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return percentDecode(userInfo_->substr(colon + 1));
}

std::string Url::path() const { return percentDecode(path_); }

std::string Url::percentEncodedPath() const { return path_; }

std::optional<std::string> Url::query() const { return query_; }

std::optional<std::string> Url::fragment() const { return fragment_; }

// "a=1&b&c=" gives a with "1", b with no value and c with an empty value. No query gives null, an
// empty query an empty list.
std::optional<std::vector<QueryItem>> Url::queryItems() const {
  if (!query_) return std::nullopt;
  std::vector<QueryItem> items;
  if (query_->empty()) return items;
  std::string_view q = *query_;
  while (true) {
    const std::size_t amp = q.find('&');
    const std::string_view piece = q.substr(0, amp);
    const std::size_t eq = piece.find('=');
    QueryItem item;
    item.name = percentDecode(piece.substr(0, eq));
    if (eq != std::string_view::npos) item.value = percentDecode(piece.substr(eq + 1));
    items.push_back(std::move(item));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return items;
}

}  // namespace tavrin::platform

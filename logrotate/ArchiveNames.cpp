/*
 * Matches names by shape alone, without touching the file system: each matcher strips its fixed
 * prefix, then tests the remaining digit groups with all_digits.
 */
#include "ArchiveNames.h"

namespace tavrin::logrotate {

bool all_digits(std::string_view s) {
  // Callers rely on this to reject missing digit groups, as in "12." or ".0".
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_legacy_archive(std::string_view name) {
  std::string_view prefix = kArchivePrefix;
  if (name.substr(0, prefix.size()) != prefix) return false;
  std::string_view rest = name.substr(prefix.size());
  // The digit test must come first: it rules out an empty rest before front() reads it. "7"
  // passes; "0" and "07" do not.
  return all_digits(rest) && rest.front() != '0';
}

int levelled_archive_level(std::string_view name) {
  std::string_view prefix = kArchivePrefix;
  if (name.substr(0, prefix.size()) != prefix) return 0;
  std::string_view rest = name.substr(prefix.size());
  // 8 digits, T, 6 digits, Z, ".L", level, "."
  if (rest.size() < 8 + 1 + 6 + 1 + 2 + 1 + 1) return 0;
  // Only the shape counts, so month 99 passes. The size check above keeps rest[19] in range.
  if (!all_digits(rest.substr(0, 8)) || rest[8] != 'T' || !all_digits(rest.substr(9, 6)) || rest[15] != 'Z' ||
      rest[16] != '.' || rest[17] != 'L' || rest[18] < '1' || rest[18] > '3' || rest[19] != '.') {
    return 0;
  }
  std::string_view tail = rest.substr(20);
  size_t dot = tail.find('.');
  if (dot == std::string_view::npos) return 0;
  // A second dot in the tail fails here: "123.0" passes, "123.0.1" does not.
  if (!all_digits(tail.substr(0, dot)) || !all_digits(tail.substr(dot + 1))) return 0;
  return rest[18] - '0';
}

bool is_stale_temporary(std::string_view name) {
  std::string_view prefix = kTemporaryPrefix;
  if (name.substr(0, prefix.size()) != prefix) return false;
  std::string_view tail = name.substr(prefix.size());
  size_t dot = tail.find('.');
  if (dot == std::string_view::npos) return false;
  return all_digits(tail.substr(0, dot)) && all_digits(tail.substr(dot + 1));
}

}  // namespace tavrin::logrotate

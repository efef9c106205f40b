#pragma once
// The rotation tool's file names in the log directory: which names are its archives and leftovers. Every
// name comes from a directory listing, so these decide what the tool renames and removes.
#include <string_view>

namespace tavrin::logrotate {

inline constexpr const char* kTemporaryPrefix = ".TavrinMFA.log.new.";
inline constexpr const char* kArchivePrefix = "TavrinMFA.log.";

bool all_digits(std::string_view s);
// "TavrinMFA.log.<N>" with N a number without leading zero.
bool is_legacy_archive(std::string_view name);
// Gives the level character's value, or 0 when the name is not a levelled archive.
int levelled_archive_level(std::string_view name);
// ".TavrinMFA.log.new.<digits>.<digits>".
bool is_stale_temporary(std::string_view name);

}  // namespace tavrin::logrotate

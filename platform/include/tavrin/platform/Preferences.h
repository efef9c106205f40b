#pragma once
// The Core Foundation preferences look-ups the system uses, over property-list files under the system root:
//   managed file  "/Library/Managed Preferences/<domain>.plist"  (values there are forced)
//   domain file   "/Library/Preferences/<domain>.plist"
// Every call reads the files afresh (an unchanged file may be served from a cache keyed on its identity).
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/platform/Plist.h"

namespace tavrin::platform::prefs {

// CFPreferencesCopyAppValue: the managed file's value, else the domain file's.
std::optional<PlistValue> copyAppValue(std::string_view key, std::string_view domain);

// CFPreferencesCopyValue for any user and any host: the domain file's value.
std::optional<PlistValue> copyAnyUserAnyHostValue(std::string_view key, std::string_view domain);

// CFPreferencesAppValueIsForced: true when the managed file holds the key.
bool appValueIsForced(std::string_view key, std::string_view domain);

// The dictionary read from a property-list file given by its macOS path (NSDictionary
// dictionaryWithContentsOfFile:): nullopt when missing, unreadable, not a property list or not a dictionary.
std::optional<PlistValue::Dict> dictionaryWithContentsOfFile(std::string_view macPath);

// The first value for `key` among copyAppValue, copyAnyUserAnyHostValue and the dictionary of the file at
// `fileMacPath`, in that order, as three calls would give it; each file is consulted once (one stat), since
// the three sources read only the domain's two files and a repeated look at one file sees nothing new.
std::optional<PlistValue> copyFirstValue(std::string_view key, std::string_view domain, std::string_view fileMacPath);

// The macOS paths of the two files for a domain.
std::string managedPreferencesPath(std::string_view domain);
std::string preferencesPath(std::string_view domain);

}  // namespace tavrin::platform::prefs

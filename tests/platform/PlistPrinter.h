#pragma once
// Lets GoogleTest show property-list values as their XML in failure messages.
#include <ostream>

#include "tavrin/platform/Plist.h"

namespace tavrin::platform {
inline void PrintTo(const PlistValue& v, std::ostream* os) { *os << toXmlPlist(v); }
}  // namespace tavrin::platform

#pragma once
#include <string>

namespace tavrin::platform {
// A fresh random UUID in the platform's text form: upper case, 8-4-4-4-12.
std::string makeUUIDString();
}  // namespace tavrin::platform

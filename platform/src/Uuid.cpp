/*
 * Makes random UUIDs as upper-case text through libuuid.
 */
#include "tavrin/platform/Uuid.h"

#include <uuid/uuid.h>

namespace tavrin::platform {

std::string makeUUIDString() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters and the null.
  char text[37];
  uuid_unparse_upper(id, text);
  return std::string(text);
}

}  // namespace tavrin::platform

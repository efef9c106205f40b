// The rotation tool's reading of directory entries: a name is at most one of legacy archive, levelled
// archive and leftover temporary; what it accepts stays inside the directory; and every name the tool
// itself writes for an archive reads back as a levelled archive of its level.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "FuzzSupport.h"
#include "logrotate/ArchiveNames.h"

using tavrin::fuzz::check;
namespace names = tavrin::logrotate;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name = tavrin::fuzz::bytesOf(data, size);
  const int level = names::levelled_archive_level(name);
  const bool legacy = names::is_legacy_archive(name);
  const bool stale = names::is_stale_temporary(name);
  check(level >= 0 && level <= 3);
  check((level != 0) + legacy + stale <= 1);
  if (level != 0 || legacy || stale) {
    check(name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos);
    check(name != "TavrinMFA.log");
  }

  // The form the tool writes: time stamp, level, process id and a counter.
  FuzzedDataProvider in(data, size);
  const unsigned day = in.ConsumeIntegralInRange<unsigned>(0, 99999999);
  const unsigned time = in.ConsumeIntegralInRange<unsigned>(0, 999999);
  const int written = in.ConsumeIntegralInRange<int>(1, 3);
  const long pid = in.ConsumeIntegralInRange<long>(0, 4194304);
  const unsigned counter = in.ConsumeIntegralInRange<unsigned>(0, 999);
  char archive[256];
  std::snprintf(archive, sizeof archive, "TavrinMFA.log.%08uT%06uZ.L%d.%ld.%u", day, time, written, pid, counter);
  check(names::levelled_archive_level(archive) == written);
  check(!names::is_legacy_archive(archive) && !names::is_stale_temporary(archive));
  return 0;
}

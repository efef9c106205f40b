// The authorization host's options from NUL-separated arguments: options, or nullopt with a one-line message.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "authhost/AuthHostOptions.h"

using tavrin::fuzz::check;
namespace authhost = tavrin::authhost;

// An input of a, NUL, b gives two arguments, and an empty input gives none. A refusal must leave a
// message and an acceptance must leave none, so the error string alone tells the two apart.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto args = tavrin::fuzz::splitArguments(tavrin::fuzz::bytesOf(data, size));
  std::string error;
  const auto options = authhost::parseOptions(args, &error);
  if (!options) {
    check(!error.empty());
    return 0;
  }
  check(error.empty());
  check(!options->bundle.empty());
  check(options->timeoutSeconds > 0);
  if (options->repeat) check(*options->repeat >= 1 && *options->repeat <= 100000);
  // Both delays are optional and checked only when given; 0 passes, and so does 86400000 ms,
  // exactly one day.
  for (const auto& ms : {options->deactivateAfterMs, options->destroyAfterMs}) {
    if (ms) check(*ms >= 0 && *ms <= 86400000);
  }
  return 0;
}

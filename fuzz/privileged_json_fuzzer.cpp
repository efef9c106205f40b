// The privileged reader's reading of plutil's JSON output: a record, or PrivilegedReaderError invalidOutput;
// the secrets themselves never come out of it, only whether they are present.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "TavrinMFASetup/SetupCore/PrivilegedPreferencesReader.h"

using tavrin::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const ExistingPreferences prefs =
        PrivilegedPreferencesReader::parseJsonOutput(std::string(tavrin::fuzz::bytesOf(data, size)));
    check(!prefs.systemToken && !prefs.secretKey);
    check(prefs.hasSystemToken() == prefs.systemTokenPresent && prefs.hasSecretKey() == prefs.secretKeyPresent);
  } catch (const PrivilegedReaderError& e) {
    check(std::holds_alternative<privileged_reader_error::invalidOutput>(e.value()));
  }
  return 0;
}

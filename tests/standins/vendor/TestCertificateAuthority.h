#pragma once
// A certificate authority made at test time, with one server certificate for 127.0.0.1 and localhost (and
// any further host names asked for), so HTTPS runs for real against a root that only the test trusts.
#include <string>
#include <vector>

namespace tavrin::test {

struct TestCertificateFiles {
  std::string caFile;    // PEM certificate of the authority
  std::string certFile;  // PEM server certificate signed by it
  std::string keyFile;   // PEM server private key
};

// Writes ca.pem, server.pem and server-key.pem into `directory` (which must exist). Throws on failure.
TestCertificateFiles makeTestCertificates(const std::string& directory, const std::vector<std::string>& dnsNames = {});

}  // namespace tavrin::test

#pragma once
// Property lists no one here wrote: each one crashed, hung or flooded a reader built on a naive parser.
// Shared by the reader tests, the login and rotation tool tests and the fuzz seeds.
#include <string>
#include <vector>

namespace tavrin::test {

struct HostilePlist {
  std::string name;   // also usable as a file name
  std::string bytes;
};

// A binary list (bplist00) of the given objects' bytes, object 0 the top, references `refSize` bytes wide.
std::string binaryPlistFromObjects(const std::vector<std::string>& objects, int refSize);

// 52-byte binary list {"A\u0000": true}, its key stored as UTF-16.
std::string binaryUtf16NulKeyPlist();
// Binary dict {"logLevel": [[[...]]]} with `levels` nested arrays.
std::string binaryDeepPlist(int levels);
// Binary dict {"logLevel": a1} where each array a(i) holds a(i+1) twice: tiny, but 2^levels values when
// every shared reference is copied.
std::string binarySharedSubtreePlist(int levels);
// Binary dict {"logLevel": [[<the dict itself>]]}: a reference cycle.
std::string binaryCyclePlist();
// XML dict {"logLevel": [[[...]]]} with `levels` nested arrays.
std::string xmlDeepArraysPlist(int levels);
// XML with `levels` dicts each holding the next under one key.
std::string xmlDeepDictsPlist(int levels);

// The set used by the tests: the UTF-16 NUL key, binary nested 100,000 levels, shared subtrees of 20 and
// 24 levels, XML nested 1,000,000 levels and 300,000 nested dicts.
std::vector<HostilePlist> hostilePlists();

}  // namespace tavrin::test

// Linked into the tests that decode: with QUORVANE_TEST_READS=pieces every
// payload is inflated in pieces by zlib, so that CTest runs each case through
// both decoders (the whole-payload one is the default).
#include <cstdlib>
#include <cstring>

#include "RetronCore.h"

namespace {

const bool chosen = [] {
    const char* reads = std::getenv("QUORVANE_TEST_READS");
    if (reads != nullptr && std::strcmp(reads, "pieces") == 0)
        retron::setWholeReadCap(0);
    return true;
}();

}  // namespace

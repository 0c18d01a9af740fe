// Linked into the tests that decode: with QUORVANE_TEST_READS=pieces every
// payload is inflated in pieces by zlib; else every one that fits the cap is
// inflated whole, however well it packs. CTest runs each case both ways.
#include <cstdlib>
#include <cstring>

#include "RetronCore.h"

namespace {

const bool chosen = [] {
    const char* reads = std::getenv("QUORVANE_TEST_READS");
    if (reads != nullptr && std::strcmp(reads, "pieces") == 0)
        retron::setWholeReadCap(0);
    else
        retron::setWholeReadCap(retron::kWholeReadCap, 0);
    return true;
}();

}  // namespace

// What one step on a person's files ended in, inside the layer: the codec's
// status, fault and errno, and which of the files it was.
#pragma once

#include <cstdint>

#include "Conversion.h"
#include "RetronCore.h"

namespace quorvane {

using retron::Fault;

struct Result {
    int32_t status = RETRON_OK;
    Role file = Role::none;
    int sysError = 0;
    Fault fault = Fault::none;
    bool ok() const { return status == RETRON_OK && fault == Fault::none; }
};

Result failure(int32_t status, Role file, Fault fault, int sysError = 0);
// A file-system failure, told by its error number.
Result systemFailure(Role file, int sysError);
// What a codec call that read from `input` and wrote to `output` ended in.
Result inFiles(const retron::Result& r, Role input, Role output);
// A decode of a container.
inline Result ofDecode(const retron::Result& r) { return inFiles(r, Role::container, Role::output); }
// An encode of the plain save into `container`.
inline Result ofEncode(const retron::Result& r, Role container) { return inFiles(r, Role::source, container); }

}  // namespace quorvane

#include "Result.h"

namespace quorvane {

Result failure(int32_t status, Role file, Fault fault, int sysError) {
    Result r;
    r.status = status;
    r.file = file;
    r.fault = fault;
    r.sysError = sysError;
    return r;
}

Result systemFailure(Role file, int sysError) {
    return failure(RETRON_ERR_FILE, file, Fault::system, sysError);
}

Result inFiles(const retron::Result& r, Role input, Role output) {
    if (r.ok())
        return {};
    return failure(r.status, r.atOutput ? output : input, r.fault, r.sysError);
}

}  // namespace quorvane

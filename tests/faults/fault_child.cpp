// One codec operation, run under the fault shim so that it can be killed or
// made to fail at any of its file-system calls:
//   fault_child write  TARGET SOURCE 0|1   cRetronData(TARGET).write(SOURCE, compress)
//   fault_child export CONTAINER DEST      cRetronData(CONTAINER).read(DEST)
//   fault_child convert TARGET 0|1         the conversion layer's write in place
// Exit code: the status negated (0..5); 90 when the shim is not loaded,
// 91 on bad arguments.
#include <dlfcn.h>
#include <unistd.h>

#include <cstring>

#include "Conversion.h"
#include "RetronData.h"

int main(int argc, char** argv) {
    // Something that blocks must not hang the whole suite.
    alarm(30);
    using Hook = int (*)();
    using Unhook = long (*)();
    auto arm = reinterpret_cast<Hook>(dlsym(RTLD_DEFAULT, "quorvaneFaultArm"));
    auto disarm = reinterpret_cast<Unhook>(dlsym(RTLD_DEFAULT, "quorvaneFaultDisarm"));
    if (arm == nullptr || disarm == nullptr)
        return 90;

    int32_t status;
    if (argc == 5 && std::strcmp(argv[1], "write") == 0) {
        cRetronData codec(argv[2]);
        const bool compress = std::strcmp(argv[4], "1") == 0;
        if (arm() != 0)
            return 90;
        status = codec.write(argv[3], compress);
        disarm();
    } else if (argc == 4 && std::strcmp(argv[1], "export") == 0) {
        cRetronData codec(argv[2]);
        if (arm() != 0)
            return 90;
        status = codec.read(argv[3]);
        disarm();
    } else if (argc == 4 && std::strcmp(argv[1], "convert") == 0) {
        quorvane::WriteOptions options;
        options.compress = std::strcmp(argv[3], "1") == 0;
        if (arm() != 0)
            return 90;
        const quorvane::Outcome o = quorvane::writeInPlace(argv[2], options);
        disarm();
        status = o.ok() ? RETRON_OK : o.status;
    } else {
        return 91;
    }
    return -status;
}

// One codec operation, run under the fault shim so that it can be killed or
// made to fail at any of its file-system calls:
//   fault_child write  TARGET SOURCE 0|1   cRetronData(TARGET).write(SOURCE, compress)
//   fault_child export CONTAINER DEST      cRetronData(CONTAINER).read(DEST)
//   fault_child convert TARGET 0|1         the conversion layer's write in place
//   fault_child convert-gba TARGET         the same, the save laid out for the GBA
//   fault_child blank OUT SIZE FILL        the layer's blank container
//   fault_child convert-batch DIR N 0|1 RESULTS   the layer's write in place of
//                                         DIR/game0 ... DIR/gameN-1 in one batch
//   fault_child read-batch DIR N RESULTS   the layer's read of DIR/c0 ... into
//                                         DIR/out/o0 ... in one batch
// Exit code: the status negated (0..5); 90 when the shim is not loaded,
// 91 on bad arguments. A batch exits 0, or 1 when any file failed, and
// writes one line per file begun to RESULTS: "done" or "failed".
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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
    } else if (argc == 3 && std::strcmp(argv[1], "convert-gba") == 0) {
        quorvane::WriteOptions options;
        options.layout.system = quorvane::System::gba;
        if (arm() != 0)
            return 90;
        const quorvane::Outcome o = quorvane::writeInPlace(argv[2], options);
        disarm();
        status = o.ok() ? RETRON_OK : o.status;
    } else if (argc == 4 && std::strcmp(argv[1], "read") == 0) {
        if (arm() != 0)
            return 90;
        const quorvane::Outcome o = quorvane::readOut(argv[2], argv[3]);
        disarm();
        status = o.ok() ? RETRON_OK : o.status;
    } else if (argc == 5 && std::strcmp(argv[1], "blank") == 0) {
        const quorvane::PlainSize size{static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)),
                                       static_cast<uint8_t>(std::strtoul(argv[4], nullptr, 0))};
        if (arm() != 0)
            return 90;
        const quorvane::Outcome o = quorvane::writeBlank(argv[2], size);
        disarm();
        status = o.ok() ? RETRON_OK : o.status;
    } else if ((argc == 6 && std::strcmp(argv[1], "convert-batch") == 0) ||
               (argc == 5 && std::strcmp(argv[1], "read-batch") == 0)) {
        const bool reading = argc == 5;
        const std::string dir = argv[2];
        const int n = std::atoi(argv[3]);
        std::vector<std::string> names;
        std::vector<quorvane::ReadJob> jobs;
        for (int i = 0; i < n; ++i) {
            names.push_back(dir + "/game" + std::to_string(i));
            jobs.push_back({dir + "/c" + std::to_string(i), dir + "/out/o" + std::to_string(i)});
        }
        quorvane::WriteOptions options;
        options.compress = !reading && std::strcmp(argv[4], "1") == 0;
        if (arm() != 0)
            return 90;
        const std::vector<quorvane::Outcome> outcomes =
            reading ? quorvane::readOut(jobs) : quorvane::writeInPlace(names, options);
        disarm();
        FILE* results = std::fopen(argv[argc - 1], "w");
        if (results == nullptr)
            return 92;
        bool failed = false;
        for (const quorvane::Outcome& o : outcomes) {
            const bool done = o.ok() || o.kind == quorvane::Kind::alreadyContainer;
            failed = failed || !done;
            std::fprintf(results, "%s\n", done ? "done" : "failed");
        }
        std::fclose(results);
        return failed ? 1 : 0;
    } else {
        return 91;
    }
    return -status;
}

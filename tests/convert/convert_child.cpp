// One conversion of a save, as a separate program would run it:
//   convert_child write NAME [FD]   the conversion layer's write in place
//   convert_child raw NAME [FD]     cRetronData(NAME).write(NAME, compress)
// With FD, it first waits for that descriptor to reach its end, so that two
// of these started one after the other begin at the same moment.
// Exit code, write: 0 done, 3 busy, 4 already a container, 1 anything else
// (its sentence on stderr). raw: the status negated. 9: bad arguments.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Conversion.h"
#include "RetronData.h"

int main(int argc, char** argv) {
    // Something that blocks must not hang the suite.
    alarm(30);
    if (argc < 3 || argc > 4)
        return 9;
    if (argc == 4) {
        const int fd = std::atoi(argv[3]);
        char c;
        while (read(fd, &c, 1) > 0) {
        }
        close(fd);
    }
    if (std::strcmp(argv[1], "write") == 0) {
        const quorvane::Outcome o = quorvane::writeInPlace(argv[2]);
        switch (o.kind) {
        case quorvane::Kind::done:
            return 0;
        case quorvane::Kind::busy:
            return 3;
        case quorvane::Kind::alreadyContainer:
            return 4;
        default:
            std::fprintf(stderr, "%s\n", o.sentence.c_str());
            return 1;
        }
    }
    if (std::strcmp(argv[1], "raw") == 0) {
        cRetronData codec(argv[2]);
        return -codec.write(argv[2], true);
    }
    return 9;
}

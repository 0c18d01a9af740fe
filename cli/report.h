// What the command line prints: each file's report, in the shape of every
// line it writes, and the printer that keeps a progress line out of their way.
// The sentences are the conversion layer's; only the shape is made here.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "Conversion.h"
#include "Gathering.h"
#include "Process.h"

namespace qcli {

constexpr const char* kProgram = "quorvane-cli";

// What one file's action prints. Printed in input order, whatever the order
// in which the workers finish.
struct Report {
    bool failed = false;
    std::string out;   // stdout, as is
    std::string err;   // stderr, always: failures, and skips the user must hear of
    std::string note;  // stderr, only with -v
};

// "quorvane-cli: SENTENCE\n", the one shape of every line about a file.
std::string line(const std::string& sentence);
// The same for "NAME: TEXT".
std::string message(const std::string& name, const std::string& text);

// A failure of the file `name`.
Report failure(const std::string& name, const std::string& text);

// The layer's outcome as the command line tells it: a success only with -v,
// a container left alone always but not as a failure, any other refusal or
// failure always. A read from the work file, what a layout or a cut did,
// and a hint are said in lines of their own, unless quiet.
Report told(const quorvane::Outcome& o, bool quiet);
std::vector<Report> toldAll(const std::vector<quorvane::Outcome>& outcomes, bool quiet);

// Prints reports, keeping a progress line on a terminal out of their way.
class Reporter {
public:
    explicit Reporter(bool verbose);
    ~Reporter();
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;

    void print(const Report& report);
    void progress(size_t done, size_t total, size_t failed);
    void endProgress();

private:
    void clearLine();
    bool verbose;
    quorvane::Terminal terminal;
    bool showing = false;
    size_t shown = 0;  // the progress line's width, where it must be blanked
};

// What gathering the inputs found wrong, printed first; returns how many failed.
size_t reportRemarks(Reporter& reporter, const quorvane::Gathered& gathered);

// Why the first write to standard output that failed failed; 0 while none has.
int standardOutputError();

}  // namespace qcli

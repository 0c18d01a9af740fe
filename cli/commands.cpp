#include "commands.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "Conversion.h"
#include "Gathering.h"
#include "Platform.h"
#include "containerinfo.h"

namespace qcli {

namespace {

Outcome failure(const std::string& name, const std::string& text) {
    Outcome o;
    o.failed = true;
    o.err = message(name, text);
    return o;
}

std::string line(const std::string& sentence) {
    return std::string(kProgram) + ": " + quorvane::printable(sentence) + "\n";
}

// The layer's outcome as the command line tells it: a success only with -v,
// a container left alone always but not as a failure, any other refusal or
// failure always. A read from the work file, what a layout or a cut did,
// and a hint are said in lines of their own, unless quiet.
Outcome told(const quorvane::Outcome& o, bool quiet) {
    Outcome out;
    if (o.ok())
        out.note = line(o.sentence);
    else
        out.err = line(o.sentence);
    out.failed = !o.ok() && o.kind != quorvane::Kind::alreadyContainer;
    if (quiet)
        return out;
    for (const std::string* remark : {&o.sizeNote, &o.hint, &o.layoutNote, &o.note})
        if (!remark->empty())
            out.err = line(*remark) + out.err;
    return out;
}

std::vector<Outcome> toldAll(const std::vector<quorvane::Outcome>& outcomes, bool quiet) {
    std::vector<Outcome> out;
    out.reserve(outcomes.size());
    for (const quorvane::Outcome& o : outcomes)
        out.push_back(told(o, quiet));
    return out;
}

// The most files that share their syncs: the layer holds each one's work
// file or temporary open until the group's last sync, so every thread's
// group must fit the descriptors there are, with some to spare.
size_t largestGroup(unsigned jobs) {
    size_t largest = 2048;
    const size_t files = platform::openFileLimit();
    if (files != SIZE_MAX) {
        const size_t spare = 64;
        const size_t room = files > spare ? files - spare : 0;
        largest = std::min(largest, room / (2 * std::max(1u, jobs)));
    }
    return std::max<size_t>(1, largest);
}

// In memory a group's syncs cost nothing (the layer completes its steps every
// few files there): small groups from the shared queue let the other threads
// relieve one that other work on the machine slows. On a disk a group shares
// its syncs, and one group a thread keeps them few.
constexpr size_t kGroupInMemory = 16;

size_t groupFor(size_t count, unsigned jobs, bool inMemory) {
    if (inMemory)
        return std::min(kGroupInMemory, largestGroup(jobs));
    return groupSize(count, jobs, largestGroup(jobs));
}

// Whether the file `path` is held in memory (tmpfs).
bool fileInMemory(const std::string& path) {
    FILE* f = nullptr;
    if (platform::openForReading(path, &f) != 0)
        return false;
    const bool yes = platform::inMemory(fileno(f));
    std::fclose(f);
    return yes;
}

// What gathering the inputs found wrong, printed first; returns how many failed.
size_t reportProblems(Reporter& reporter, const Gathered& gathered) {
    size_t failures = 0;
    for (const Outcome& o : gathered.problems) {
        reporter.print(o);
        failures += o.failed;
    }
    return failures;
}

}  // namespace

// ---- write -----------------------------------------------------------------

int runWrite(const std::vector<std::string>& paths, const WriteOptions& options,
             const RunOptions& run) {
    Reporter reporter(run.verbose);
    Gathered gathered = gatherInputs(paths, options.recursive);
    size_t failures = reportProblems(reporter, gathered);

    quorvane::WriteOptions how;
    how.compress = !options.stored;
    how.force = options.force;
    how.layout = options.layout;
    const std::vector<Input>& files = gathered.files;
    std::vector<std::string> names;
    for (const Input& in : files)
        names.push_back(in.path);
    // Runs of neighbouring files share their syncs; the runs are begun one
    // folder after another, so that threads do not queue on one folder.
    const size_t group = groupFor(files.size(), run.jobs, !names.empty() && fileInMemory(names.front()));
    auto task = [&](size_t first, size_t n, const std::function<bool()>& next) {
        const std::vector<std::string> some(names.begin() + static_cast<long>(first),
                                            names.begin() + static_cast<long>(first + n));
        return toldAll(quorvane::writeInPlace(some, how, next, &gathered.folders), run.quiet);
    };
    std::vector<std::string> leaders;
    for (size_t first = 0; first < names.size(); first += group)
        leaders.push_back(names[first]);
    const std::vector<size_t> order = acrossFolders(leaders);
    failures += runGroups(files.size(), group, task, run, reporter, &order);
    return failures == 0 ? kExitOk : kExitFailed;
}

// ---- read ------------------------------------------------------------------

namespace {

const char* const kStandardInput = "standard input";

// Standard input, whole: what a container can be, and a little more, so
// that a larger one is told as such by the layer.
bool slurpStandardInput(std::vector<uint8_t>* bytes, std::string* why) {
    const size_t most = (size_t{1} << 31) + (size_t{1} << 24);
    uint8_t piece[1 << 16];
    try {
        for (;;) {
            const size_t n = std::fread(piece, 1, sizeof piece, stdin);
            bytes->insert(bytes->end(), piece, piece + n);
            if (bytes->size() > most) {
                *why = "too large for a Retron 5 container";
                return false;
            }
            if (n < sizeof piece)
                break;
        }
    } catch (const std::bad_alloc&) {
        *why = "out of memory";
        return false;
    }
    if (std::ferror(stdin)) {
        *why = std::string("cannot be read (") + platform::errorText(errno) + ")";
        return false;
    }
    return true;
}

}  // namespace

int runReadOne(const std::string& container, const std::string& output, const RunOptions& run,
               const quorvane::ReadOptions& how, bool force) {
    Reporter reporter(run.verbose);
    // Binary bytes would only garble a terminal; a pipe or file takes them.
    if (output == "-" && !force && platform::terminalOf(stdout) != platform::Terminal::none) {
        reporter.print(failure(container == "-" ? kStandardInput : container,
                               "not written to a terminal: standard output is one (--force writes it there)"));
        return kExitFailed;
    }
    std::vector<uint8_t> input;
    if (container == "-") {
        std::string why;
        if (!slurpStandardInput(&input, &why)) {
            reporter.print(failure(kStandardInput, why));
            return kExitFailed;
        }
    }
    // As a batch of one: an interrupt lets the read finish, so that no
    // temporary is left beside the output, and then ends the program.
    auto task = [&](size_t) {
        if (output != "-" && container == "-")
            return told(quorvane::readOut(kStandardInput, input.data(), input.size(), output, how), run.quiet);
        if (output != "-")
            return told(quorvane::readOut(container, output, how), run.quiet);
        quorvane::Plain plain;
        if (container == "-") {
            quorvane::Converted c = quorvane::plainOf(kStandardInput, "-", input.data(), input.size(), how);
            plain.outcome = c.outcome;
            plain.bytes = std::move(c.bytes);
        } else {
            plain = quorvane::readPlain(container, how);
        }
        Outcome o = told(plain.outcome, run.quiet);
        if (!plain.outcome.ok())
            return o;
        const size_t size = plain.bytes.size();
        const bool written = std::fwrite(plain.bytes.data(), 1, size, stdout) == size;
        if (std::fflush(stdout) != 0 || !written) {
            o.failed = true;
            o.err += message(container, std::string("cannot write standard output (") +
                                            platform::errorText(errno) + ")");
        }
        return o;
    };
    RunOptions one = run;
    one.jobs = 1;
    return runBatch(1, task, one, reporter) == 0 ? kExitOk : kExitFailed;
}

namespace {

// The files whose outputs clash get their lines; the others are returned.
std::vector<size_t> unclashed(const quorvane::FolderOutputs& outputs, Reporter& reporter, size_t* failures) {
    std::vector<size_t> jobs;
    for (size_t i = 0; i < outputs.refused.size(); ++i) {
        if (outputs.refused[i].empty()) {
            jobs.push_back(i);
            continue;
        }
        Outcome o;
        o.failed = true;
        o.err = line(outputs.refused[i]);
        reporter.print(o);
        ++*failures;
    }
    return jobs;
}

// Whether DIR can take the outputs: a folder, or nothing yet.
bool outputFolderUsable(const std::string& dir, Reporter& reporter) {
    platform::FileInfo dst;
    if (platform::describe(dir, true, &dst) == 0 && dst.kind != platform::Kind::directory) {
        reporter.print(failure(dir, "not a folder"));
        return false;
    }
    return true;
}

bool madeFolder(const std::string& dir, Reporter& reporter) {
    if (const int error = platform::makeFolders(dir)) {
        reporter.print(failure(dir, "cannot be made (" + platform::errorText(error) + ")"));
        return false;
    }
    return true;
}

}  // namespace

namespace {

// The many-files form shared by read -o and write -o: every file's output is
// named in DIR and checked before the first byte is written, then `convert`
// does a group of (file, output) pairs.
using FolderTask = std::function<std::vector<quorvane::Outcome>(
    const std::vector<quorvane::ReadJob>&, const std::function<bool()>&, const quorvane::WalkedFolders*)>;
int intoFolder(const std::vector<std::string>& paths, bool recursive, const std::string& dir, const std::string& ext,
               bool replaceExt, bool ontoItself, const char* verb, const RunOptions& run, const FolderTask& convert) {
    Reporter reporter(run.verbose);
    Gathered gathered = gatherInputs(paths, recursive);
    size_t failures = reportProblems(reporter, gathered);
    if (!outputFolderUsable(dir, reporter))
        return kExitFailed;

    const std::vector<Input>& files = gathered.files;
    std::vector<quorvane::FolderInput> inputs;
    for (const Input& file : files)
        inputs.push_back({file.path, file.exists, file.id});
    const quorvane::FolderOutputs outputs = quorvane::outputsInFolder(dir, inputs, ext, replaceExt, ontoItself, verb);
    const std::vector<size_t> jobs = unclashed(outputs, reporter, &failures);
    if (!jobs.empty() && !madeFolder(dir, reporter))
        return kExitFailed;

    auto task = [&](size_t first, size_t n, const std::function<bool()>& next) {
        std::vector<quorvane::ReadJob> some;
        for (size_t k = first; k < first + n; ++k)
            some.push_back({files[jobs[k]].path, outputs.names[jobs[k]]});
        return toldAll(convert(some, next, &gathered.folders), run.quiet);
    };
    failures += runGroups(jobs.size(), groupSize(jobs.size(), run.jobs, largestGroup(run.jobs)), task, run, reporter);
    return failures == 0 ? kExitOk : kExitFailed;
}

}  // namespace

int runReadMany(const std::vector<std::string>& containers, const ReadOptions& options,
                const RunOptions& run) {
    quorvane::BatchOutputs batch;
    return intoFolder(containers, options.recursive, options.outDir, options.ext, options.replaceExt, true, "read",
                      run, [&](const std::vector<quorvane::ReadJob>& some, const std::function<bool()>& next,
                               const quorvane::WalkedFolders* walked) {
                          return quorvane::readOut(some, next, options.how, &batch, walked);
                      });
}

int runWriteMany(const std::vector<std::string>& paths, const WriteOptions& options, const RunOptions& run) {
    quorvane::WriteOptions how;
    how.compress = !options.stored;
    how.force = options.force;
    how.layout = options.layout;
    quorvane::BatchOutputs batch;
    return intoFolder(paths, options.recursive, options.outDir, options.ext, options.replaceExt, false, "written",
                      run, [&](const std::vector<quorvane::ReadJob>& some, const std::function<bool()>& next,
                               const quorvane::WalkedFolders* walked) {
                          return quorvane::writeTo(some, how, !options.force, next, &batch, walked);
                      });
}

// ---- blank -----------------------------------------------------------------

int runBlank(const std::string& output, const BlankOptions& options, const RunOptions& run) {
    Reporter reporter(run.verbose);
    quorvane::PlainSize size;
    size.bytes = options.bytes;
    size.fill = options.fill;
    if (options.system != quorvane::System::asStored)
        size = quorvane::blankOf(options.system);
    if (!options.like.empty()) {
        const quorvane::Outcome measured = quorvane::plainSizeOf(options.like, &size.bytes);
        if (!measured.ok()) {
            reporter.print(told(measured, run.quiet));
            return kExitFailed;
        }
    }
    const Outcome o = told(quorvane::writeBlank(output, size, !options.stored), run.quiet);
    reporter.print(o);
    return o.failed ? kExitFailed : kExitOk;
}

// ---- info ------------------------------------------------------------------

int runInfo(const std::vector<std::string>& containers, const InfoOptions& options,
            const RunOptions& run) {
    Reporter reporter(run.verbose);
    Gathered gathered = gatherInputs(containers, options.recursive);
    size_t failures = reportProblems(reporter, gathered);
    // "-" is standard input, read once however often it is named.
    std::vector<uint8_t> input;
    std::string inputWhy;
    const bool fromInput = std::find(containers.begin(), containers.end(), "-") != containers.end();
    const bool inputRead = fromInput && slurpStandardInput(&input, &inputWhy);
    auto task = [&](size_t i) {
        if (gathered.files[i].path == "-" && !inputRead)
            return failure(kStandardInput, inputWhy);
        const quorvane::Inspection in = gathered.files[i].path == "-"
                                            ? quorvane::inspectBytes(kStandardInput, input.data(), input.size())
                                            : quorvane::inspect(gathered.files[i].path);
        // A failure is told once, on stderr, with what its header shows; a
        // script's JSON has every file, and the failures' lines beside it.
        Outcome o;
        o.failed = !in.outcome.ok();
        const std::string text = quorvane::describe(in);  // one line and its newline
        const std::string said = text.substr(0, text.size() - 1);
        if (options.json)
            o.out = describeJson(in);
        else if (!o.failed)
            o.out = quorvane::printable(said) + "\n";
        if (!o.failed)
            return o;
        o.err = line(options.json ? in.outcome.sentence : said);
        return o;
    };
    failures += runBatch(gathered.files.size(), task, run, reporter);
    return failures == 0 ? kExitOk : kExitFailed;
}

}  // namespace qcli

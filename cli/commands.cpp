#include "commands.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <utility>

#include "Conversion.h"
#include "Gathering.h"
#include "Process.h"
#include "Sentences.h"
#include "containerinfo.h"

namespace qcli {

namespace {

// The most files that share their syncs: the layer holds each one's work
// file or temporary open until the group's last sync, so every thread's
// group must fit the descriptors there are, with some to spare.
size_t largestGroup(unsigned jobs) {
    size_t largest = 2048;
    const size_t files = quorvane::openFileLimit();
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

}  // namespace

unsigned threadsAllowed(unsigned jobs) {
    const size_t files = quorvane::openFileLimit();
    if (files == SIZE_MAX)
        return jobs;
    const size_t spare = 16;     // standard streams, the walk's folders, a sync's
    const size_t perThread = 8;  // a file's work file, save, lease and stand-in, and its folders
    const size_t room = files > spare ? files - spare : 0;
    return static_cast<unsigned>(std::max<size_t>(1, std::min<size_t>(jobs, room / perThread)));
}

// ---- write -----------------------------------------------------------------

int runWrite(const std::vector<std::string>& paths, const WriteOptions& options,
             const RunOptions& run) {
    Reporter reporter(run.verbose);
    const quorvane::Gathered gathered = quorvane::gatherInputs(paths, options.recursive);
    size_t failures = reportRemarks(reporter, gathered);

    quorvane::WriteOptions how;
    how.compress = !options.stored;
    how.force = options.force;
    how.layout = options.layout;
    const std::vector<quorvane::FolderInput>& files = gathered.files;
    std::vector<std::string> names;
    for (const quorvane::FolderInput& in : files)
        names.push_back(in.path);
    // Runs of neighbouring files share their syncs; the runs are begun one
    // folder after another, so that threads do not queue on one folder.
    const size_t group = groupFor(files.size(), run.jobs, !names.empty() && quorvane::fileInMemory(names.front()));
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
                *why = quorvane::tooLargeForContainer();
                return false;
            }
            if (n < sizeof piece)
                break;
        }
    } catch (const std::bad_alloc&) {
        *why = quorvane::outOfMemory();
        return false;
    }
    if (std::ferror(stdin)) {
        *why = quorvane::cannotBeRead(errno);
        return false;
    }
    return true;
}

}  // namespace

int runReadOne(const std::string& container, const std::string& output, const RunOptions& run,
               const quorvane::ReadOptions& how, bool force) {
    Reporter reporter(run.verbose);
    // Binary bytes would only garble a terminal; a pipe or file takes them.
    if (output == "-" && !force && quorvane::terminalOf(stdout) != quorvane::Terminal::none) {
        reporter.print(failure(container == "-" ? kStandardInput : container, quorvane::notToTerminal()));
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
        Report r = told(plain.outcome, run.quiet);
        if (!plain.outcome.ok())
            return r;
        const size_t size = plain.bytes.size();
        const bool written = std::fwrite(plain.bytes.data(), 1, size, stdout) == size;
        if (std::fflush(stdout) != 0 || !written) {
            r.failed = true;
            r.err += message(container, quorvane::cannotWriteStandardOutput(errno));
        }
        return r;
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
        Report r;
        r.failed = true;
        r.err = line(outputs.refused[i]);
        reporter.print(r);
        ++*failures;
    }
    return jobs;
}

// Prints the sentence, when there is one: a failure that ends the command.
bool refused(const std::string& sentence, Reporter& reporter) {
    if (sentence.empty())
        return false;
    Report r;
    r.failed = true;
    r.err = line(sentence);
    reporter.print(r);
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
    const quorvane::Gathered gathered = quorvane::gatherInputs(paths, recursive);
    size_t failures = reportRemarks(reporter, gathered);
    if (refused(quorvane::outputFolderProblem(dir), reporter))
        return kExitFailed;

    const std::vector<quorvane::FolderInput>& files = gathered.files;
    const quorvane::FolderOutputs outputs = quorvane::outputsInFolder(dir, files, ext, replaceExt, ontoItself, verb);
    const std::vector<size_t> jobs = unclashed(outputs, reporter, &failures);
    if (!jobs.empty() && refused(quorvane::makeOutputFolder(dir), reporter))
        return kExitFailed;

    auto task = [&](size_t first, size_t n, const std::function<bool()>& next) {
        std::vector<quorvane::ReadJob> some;
        for (size_t k = first; k < first + n; ++k)
            some.push_back({files[jobs[k]].path, outputs.names[jobs[k]], outputs.absent[jobs[k]]});
        return toldAll(convert(some, next, &gathered.folders), run.quiet);
    };
    // The outputs' file system is where the groups' syncs are.
    const size_t group = groupFor(jobs.size(), run.jobs, !jobs.empty() && quorvane::folderInMemory(dir));
    failures += runGroups(jobs.size(), group, task, run, reporter);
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
    const Report r = told(quorvane::writeBlank(output, size, !options.stored), run.quiet);
    reporter.print(r);
    return r.failed ? kExitFailed : kExitOk;
}

// ---- info ------------------------------------------------------------------

int runInfo(const std::vector<std::string>& containers, const InfoOptions& options,
            const RunOptions& run) {
    Reporter reporter(run.verbose);
    const quorvane::Gathered gathered = quorvane::gatherInputs(containers, options.recursive);
    size_t failures = reportRemarks(reporter, gathered);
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
        Report r;
        r.failed = !in.outcome.ok();
        const std::string text = quorvane::lineOf(in);  // one line and its newline
        const std::string said = text.substr(0, text.size() - 1);
        if (options.json)
            r.out = describeJson(in);
        else if (!r.failed)
            r.out = quorvane::printable(said) + "\n";
        if (!r.failed)
            return r;
        r.err = line(options.json ? in.outcome.sentence : said);
        return r;
    };
    failures += runBatch(gathered.files.size(), task, run, reporter);
    return failures == 0 ? kExitOk : kExitFailed;
}

}  // namespace qcli

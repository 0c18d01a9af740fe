#include "commands.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "Conversion.h"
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
// failure always. A read from the work file is said in a line of its own.
Outcome told(const quorvane::Outcome& o) {
    Outcome out;
    if (o.ok())
        out.note = line(o.sentence);
    else
        out.err = line(o.sentence);
    out.failed = !o.ok() && o.kind != quorvane::Kind::alreadyContainer;
    if (!o.sizeNote.empty())
        out.err = line(o.sizeNote) + out.err;
    if (!o.note.empty())
        out.err = line(o.note) + out.err;
    return out;
}

std::vector<Outcome> toldAll(const std::vector<quorvane::Outcome>& outcomes) {
    std::vector<Outcome> out;
    out.reserve(outcomes.size());
    for (const quorvane::Outcome& o : outcomes)
        out.push_back(told(o));
    return out;
}

// The most files that share their syncs: the layer holds each one's work
// file or temporary open until the group's last sync, so every thread's
// group must fit the descriptors there are, with some to spare.
size_t largestGroup(unsigned jobs) {
    size_t largest = 256;
    const size_t files = platform::openFileLimit();
    if (files != SIZE_MAX) {
        const size_t spare = 64;
        const size_t room = files > spare ? files - spare : 0;
        largest = std::min(largest, room / (2 * std::max(1u, jobs)));
    }
    return std::max<size_t>(1, largest);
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
    const std::vector<Input>& files = gathered.files;
    std::vector<std::string> names;
    for (const Input& in : files)
        names.push_back(in.path);
    // Runs of neighbouring files share their syncs; the runs are begun one
    // folder after another, so that threads do not queue on one folder.
    const size_t group = groupSize(files.size(), run.jobs, largestGroup(run.jobs));
    auto task = [&](size_t first, size_t n, const std::function<bool()>& next) {
        const std::vector<std::string> some(names.begin() + static_cast<long>(first),
                                            names.begin() + static_cast<long>(first + n));
        return toldAll(quorvane::writeInPlace(some, how, next));
    };
    std::vector<std::string> leaders;
    for (size_t first = 0; first < names.size(); first += group)
        leaders.push_back(names[first]);
    const std::vector<size_t> order = acrossFolders(leaders);
    failures += runGroups(files.size(), group, task, run, reporter, &order);
    return failures == 0 ? kExitOk : kExitFailed;
}

// ---- read ------------------------------------------------------------------

int runReadOne(const std::string& container, const std::string& output, const RunOptions& run,
               const std::optional<quorvane::PlainSize>& size) {
    Reporter reporter(run.verbose);
    // As a batch of one: an interrupt lets the read finish, so that no
    // temporary is left beside the output, and then ends the program.
    auto task = [&](size_t) {
        if (output != "-")
            return told(quorvane::readOut(container, output, size));
        const quorvane::Plain plain = quorvane::readPlain(container, size);
        Outcome o = told(plain.outcome);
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

std::string outputName(const std::string& containerPath, const ReadOptions& options) {
    return quorvane::plainNameOf(containerPath, options.replaceExt, options.ext);
}

int runReadMany(const std::vector<std::string>& containers, const ReadOptions& options,
                const RunOptions& run) {
    Reporter reporter(run.verbose);
    Gathered gathered = gatherInputs(containers, options.recursive);
    size_t failures = reportProblems(reporter, gathered);

    const std::string dir = options.outDir;
    platform::FileInfo dst;
    if (platform::describe(dir, true, &dst) == 0 && dst.kind != platform::Kind::directory) {
        reporter.print(failure(dir, "not a folder"));
        return kExitFailed;
    }

    const std::vector<Input>& files = gathered.files;
    std::vector<std::string> outputs;
    std::vector<std::string> inputs;
    std::map<platform::FileId, size_t> byFile;
    for (size_t i = 0; i < files.size(); ++i) {
        outputs.push_back(platform::joinPath(dir, outputName(files[i].path, options)));
        inputs.push_back(files[i].path);
        if (files[i].exists)
            byFile[files[i].id] = i;
    }

    // Every clash is found and told before the first byte is written.
    std::vector<std::string> clash = quorvane::sharedOutputs(inputs, outputs);
    for (size_t i = 0; i < files.size(); ++i) {
        platform::FileInfo ost;
        if (platform::describe(outputs[i], true, &ost) != 0)
            continue;
        const auto hit = byFile.find(ost.id);
        if (hit == byFile.end() || hit->second == i)
            continue;  // reading a container onto itself unwraps it in place
        const size_t j = hit->second;
        if (clash[i].empty())
            clash[i] = files[i].path + ": output " + outputs[i] + " would overwrite the input " +
                       files[j].path + ", not read";
        if (clash[j].empty())
            clash[j] = files[j].path + ": the output of " + files[i].path + " would overwrite it, not read";
    }

    std::vector<size_t> jobs;
    for (size_t i = 0; i < files.size(); ++i) {
        if (clash[i].empty()) {
            jobs.push_back(i);
        } else {
            Outcome o;
            o.failed = true;
            o.err = line(clash[i]);
            reporter.print(o);
            ++failures;
        }
    }

    if (!jobs.empty()) {
        if (const int error = platform::makeFolders(dir)) {
            reporter.print(failure(dir, "cannot be made (" + platform::errorText(error) + ")"));
            return kExitFailed;
        }
    }

    auto task = [&](size_t first, size_t n, const std::function<bool()>& next) {
        std::vector<quorvane::ReadJob> some;
        for (size_t k = first; k < first + n; ++k)
            some.push_back({files[jobs[k]].path, outputs[jobs[k]]});
        return toldAll(quorvane::readOut(some, next, options.size));
    };
    failures += runGroups(jobs.size(), groupSize(jobs.size(), run.jobs, largestGroup(run.jobs)), task, run, reporter);
    return failures == 0 ? kExitOk : kExitFailed;
}

// ---- blank -----------------------------------------------------------------

int runBlank(const std::string& output, const BlankOptions& options, const RunOptions& run) {
    Reporter reporter(run.verbose);
    quorvane::PlainSize size;
    size.bytes = options.bytes;
    size.fill = options.fill;
    if (!options.like.empty()) {
        const quorvane::Outcome measured = quorvane::plainSizeOf(options.like, &size.bytes);
        if (!measured.ok()) {
            reporter.print(told(measured));
            return kExitFailed;
        }
    }
    const Outcome o = told(quorvane::writeBlank(output, size, !options.stored));
    reporter.print(o);
    return o.failed ? kExitFailed : kExitOk;
}

// ---- info ------------------------------------------------------------------

int runInfo(const std::vector<std::string>& containers, const InfoOptions& options,
            const RunOptions& run) {
    Reporter reporter(run.verbose);
    Gathered gathered = gatherInputs(containers, options.recursive);
    size_t failures = reportProblems(reporter, gathered);
    auto task = [&](size_t i) {
        const quorvane::Inspection in = quorvane::inspect(gathered.files[i].path);
        Outcome o;
        if (options.json) {
            o.out = describeJson(in);
        } else {
            const std::string text = quorvane::describe(in);  // one line and its newline
            o.out = quorvane::printable(text.substr(0, text.size() - 1)) + "\n";
        }
        if (!in.outcome.ok()) {
            o.failed = true;
            o.err = line(in.outcome.sentence);
        }
        return o;
    };
    failures += runBatch(gathered.files.size(), task, run, reporter);
    return failures == 0 ? kExitOk : kExitFailed;
}

}  // namespace qcli

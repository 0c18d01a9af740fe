#include "commands.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <utility>

#include "RetronData.h"
#include "containerinfo.h"

namespace qcli {

namespace {

struct FreeDeleter {
    void operator()(uint8_t* p) const { std::free(p); }
};
using Block = std::unique_ptr<uint8_t, FreeDeleter>;

std::string fileFailure(const std::string& why) {
    return std::string(retronStatusMessage(RETRON_ERR_FILE)) + " (" + why + ")";
}

Outcome failure(const std::string& name, const std::string& text) {
    Outcome o;
    o.failed = true;
    o.err = message(name, text);
    return o;
}

// readFile says only yes or no; the person wants to know why.
std::string whyUnreadable(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return std::strerror(errno);
    if (S_ISDIR(st.st_mode))
        return "is a directory";
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    if (st.st_size == 0)
        return "empty file, nothing to wrap";
    if (st.st_size >= 0x80000000LL)
        return "2 GiB or larger";
    if (FILE* f = std::fopen(path.c_str(), "rb"))
        std::fclose(f);
    else
        return std::strerror(errno);
    return "could not be read";
}

int32_t decodeInMemory(cRetronData& codec, uint8_t* bytes, int32_t size) {
    FILE* f = fmemopen(bytes, static_cast<size_t>(size), "rb");
    if (f == nullptr)
        return RETRON_ERR_MEMORY;
    uint8_t* block = nullptr;
    int32_t length = 0;
    const int32_t status = codec.read(f, &block, &length);
    std::free(block);
    std::fclose(f);
    return status;
}

bool startsWithMagic(const uint8_t* bytes, int32_t size) {
    return size >= 4 && std::memcmp(bytes, "RTN5", 4) == 0;
}

bool isSymlink(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The codec's -2 covers the container, the work file and the output alike;
// look again to say which one it was.
Outcome readFailure(const std::string& container, const std::string& output, int32_t status) {
    if (status != RETRON_ERR_FILE)
        return failure(container, retronStatusMessage(status));
    struct stat st;
    const bool haveContainer = stat(container.c_str(), &st) == 0;
    const int containerErrno = errno;
    struct stat wst;
    const bool haveWork = stat((container + ".sav").c_str(), &wst) == 0;
    if (!haveContainer && !haveWork)
        return failure(container, fileFailure(std::strerror(containerErrno)));

    cRetronData codec(container.c_str());
    uint8_t* block = nullptr;
    int32_t length = 0;
    const int32_t again = codec.read(&block, &length);
    std::free(block);
    if (again != RETRON_OK) {
        if (!haveContainer)
            return failure(container, fileFailure(std::string(std::strerror(containerErrno)) +
                                                  "; " + container + ".sav does not read"));
        if (S_ISDIR(st.st_mode))
            return failure(container, fileFailure("is a directory"));
        if (!S_ISREG(st.st_mode))
            return failure(container, fileFailure("not a regular file"));
        if (st.st_size < 24)
            return failure(container, fileFailure("shorter than a container header"));
        return failure(container, fileFailure("payload cut short or out of place"));
    }
    struct stat ost;
    if (stat(output.c_str(), &ost) == 0 && S_ISDIR(ost.st_mode))
        return failure(container, fileFailure("output " + output + " is a directory"));
    return failure(container, fileFailure("cannot write " + output));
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

    struct Job {
        std::string shown;   // as the person named it
        std::string target;  // the file converted: a link's target, so that the link stays
    };
    std::vector<Job> jobs;
    for (const Input& in : gathered.files) {
        Job job{in.path, in.path};
        if (!in.exists) {
            reporter.print(failure(in.path, fileFailure(whyUnreadable(in.path))));
            ++failures;
            continue;
        }
        if (isSymlink(in.path)) {
            std::unique_ptr<char, decltype(&std::free)> real(realpath(in.path.c_str(), nullptr),
                                                             &std::free);
            if (!real) {
                reporter.print(failure(in.path, fileFailure(std::strerror(errno))));
                ++failures;
                continue;
            }
            job.target = real.get();
        }
        // The codec empties NAME.sav as its work file: never at the cost of a
        // file someone left there.
        if (workFileExists(job.target)) {
            reporter.print(failure(in.path, "not written: " + job.target +
                                                ".sav exists and would be overwritten by the "
                                                "work file (read it back or move it away)"));
            ++failures;
            continue;
        }
        jobs.push_back(std::move(job));
    }

    const bool compress = !options.stored;
    auto task = [&](size_t i) {
        const Job& job = jobs[i];
        uint8_t* raw = nullptr;
        int32_t size = 0;
        if (!cRetronData::readFile(job.target.c_str(), &raw, &size))
            return failure(job.shown, fileFailure(whyUnreadable(job.target)));
        Block bytes(raw);

        cRetronData codec(job.target.c_str());
        if (startsWithMagic(raw, size) && !options.force) {
            const int32_t status = decodeInMemory(codec, raw, size);
            if (status == RETRON_OK) {
                Outcome o;
                o.err = message(job.shown, "already a Retron 5 container, skipped (--force wraps it again)");
                return o;
            }
            return failure(job.shown, std::string("looks like a Retron 5 container but does not read (") +
                                          retronStatusMessage(status) +
                                          "), not wrapped (--force wraps it anyway)");
        }

        const int32_t status = codec.write(raw, size, compress);
        if (status != RETRON_OK) {
            std::string text = retronStatusMessage(status);
            if (workFileExists(job.target))
                text += " (the complete or partial work file " + job.target + ".sav is left)";
            return failure(job.shown, text);
        }
        Outcome o;
        o.note = message(job.shown, compress ? "written, compressed" : "written, stored");
        return o;
    };
    std::vector<std::string> targets;
    for (const Job& job : jobs)
        targets.push_back(job.target);
    const std::vector<size_t> order = acrossFolders(targets);
    failures += runBatch(jobs.size(), task, run, reporter, &order);
    return failures == 0 ? kExitOk : kExitFailed;
}

// ---- read ------------------------------------------------------------------

int runReadOne(const std::string& container, const std::string& output, const RunOptions& run) {
    Reporter reporter(run.verbose);
    cRetronData codec(container.c_str());
    if (output != "-") {
        const int32_t status = codec.read(output.c_str());
        if (status != RETRON_OK) {
            reporter.print(readFailure(container, output, status));
            return kExitFailed;
        }
        Outcome o;
        o.note = message(container, "read into " + output);
        reporter.print(o);
        return kExitOk;
    }

    uint8_t* raw = nullptr;
    int32_t length = 0;
    const int32_t status = codec.read(&raw, &length);
    Block bytes(raw);
    if (status != RETRON_OK) {
        reporter.print(readFailure(container, output, status));
        return kExitFailed;
    }
    const auto size = static_cast<size_t>(length);
    const bool written = std::fwrite(raw, 1, size, stdout) == size;
    if (std::fflush(stdout) != 0 || !written) {
        reporter.print(failure(container, fileFailure(std::string("writing standard output: ") +
                                                      std::strerror(errno))));
        return kExitFailed;
    }
    return kExitOk;
}

std::string outputName(const std::string& containerPath, const ReadOptions& options) {
    const size_t slash = containerPath.rfind('/');
    std::string base = slash == std::string::npos ? containerPath : containerPath.substr(slash + 1);
    if (!options.replaceExt)
        return base;
    // A leading dot names a hidden file, not an extension.
    const size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0)
        base.resize(dot);
    return base + options.ext;
}

int runReadMany(const std::vector<std::string>& containers, const ReadOptions& options,
                const RunOptions& run) {
    Reporter reporter(run.verbose);
    Gathered gathered = gatherInputs(containers, options.recursive);
    size_t failures = reportProblems(reporter, gathered);

    const std::string dir = options.outDir;
    const std::string prefix = !dir.empty() && dir.back() == '/' ? dir : dir + "/";
    struct stat dst;
    if (stat(dir.c_str(), &dst) == 0 && !S_ISDIR(dst.st_mode)) {
        reporter.print(failure(dir, fileFailure("not a directory")));
        return kExitFailed;
    }

    const std::vector<Input>& files = gathered.files;
    std::vector<std::string> outputs;
    std::map<std::string, std::vector<size_t>> byName;
    std::map<std::pair<dev_t, ino_t>, size_t> byFile;
    for (size_t i = 0; i < files.size(); ++i) {
        outputs.push_back(prefix + outputName(files[i].path, options));
        byName[outputs.back()].push_back(i);
        if (files[i].exists)
            byFile[{files[i].dev, files[i].ino}] = i;
    }

    // Every clash is found and told before the first byte is written.
    std::vector<std::string> clash(files.size());
    for (const auto& entry : byName) {
        const std::vector<size_t>& group = entry.second;
        if (group.size() < 2)
            continue;
        for (size_t i : group) {
            std::string others;
            for (size_t j : group)
                if (j != i)
                    others += (others.empty() ? "" : ", ") + files[j].path;
            clash[i] = "output name " + entry.first + " is shared with " + others + ", not read";
        }
    }
    for (size_t i = 0; i < files.size(); ++i) {
        struct stat ost;
        if (stat(outputs[i].c_str(), &ost) != 0)
            continue;
        const auto hit = byFile.find({ost.st_dev, ost.st_ino});
        if (hit == byFile.end() || hit->second == i)
            continue;  // reading a container onto itself unwraps it in place
        const size_t j = hit->second;
        if (clash[i].empty())
            clash[i] = "output " + outputs[i] + " would overwrite the input " + files[j].path +
                       ", not read";
        if (clash[j].empty())
            clash[j] = "the output of " + files[i].path + " would overwrite it, not read";
    }

    std::vector<size_t> jobs;
    for (size_t i = 0; i < files.size(); ++i) {
        if (clash[i].empty()) {
            jobs.push_back(i);
        } else {
            reporter.print(failure(files[i].path, clash[i]));
            ++failures;
        }
    }

    if (!jobs.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) {
            reporter.print(failure(dir, fileFailure(ec.message())));
            return kExitFailed;
        }
    }

    auto task = [&](size_t k) {
        const size_t i = jobs[k];
        cRetronData codec(files[i].path.c_str());
        const int32_t status = codec.read(outputs[i].c_str());
        if (status != RETRON_OK)
            return readFailure(files[i].path, outputs[i], status);
        Outcome o;
        o.note = message(files[i].path, "read into " + outputs[i]);
        return o;
    };
    failures += runBatch(jobs.size(), task, run, reporter);
    return failures == 0 ? kExitOk : kExitFailed;
}

// ---- info ------------------------------------------------------------------

int runInfo(const std::vector<std::string>& containers, const InfoOptions& options,
            const RunOptions& run) {
    Reporter reporter(run.verbose);
    Gathered gathered = gatherInputs(containers, options.recursive);
    size_t failures = reportProblems(reporter, gathered);
    auto task = [&](size_t i) {
        const Inspection in = inspect(gathered.files[i].path);
        Outcome o;
        o.out = options.json ? describeJson(in) : describeText(in);
        if (in.status != RETRON_OK) {
            o.failed = true;
            std::string text = retronStatusMessage(in.status);
            if (!in.why.empty())
                text += " (" + in.why + ")";
            o.err = message(in.file, text);
        }
        return o;
    };
    failures += runBatch(gathered.files.size(), task, run, reporter);
    return failures == 0 ? kExitOk : kExitFailed;
}

}  // namespace qcli

// quorvane-cli: the window's two conversions, for many files at a time.
#include <cctype>
#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "Platform.h"
#include "batch.h"
#include "commands.h"

namespace {

const char* const kFooter = R"(Forms:
  write [--stored] [--force] [-r] [-j N] PATH...
      Turns each plain file into a Retron 5 container in place, compressed
      unless --stored. A file that already is a container is skipped unless
      --force.
  read [--size N [--fill BYTE]] CONTAINER OUTPUT
      Writes the plain bytes of CONTAINER to OUTPUT ("-" for standard output).
      A left-over work file CONTAINER.sav that wraps the plain save beside it
      is taken first. With --size, the save is padded or cut to N bytes.
  read [-r] [-j N] [--ext EXT] [--size N [--fill BYTE]] -o DIR CONTAINER...
      Reads many containers into DIR, each under its own name, or with its
      last extension replaced by EXT.
  blank (--size N | --like SAVE) [--fill BYTE] [--stored] OUT
      Writes a new container OUT holding N bytes of 0x00 (or of BYTE): a
      blank save, to clear a cartridge's save from the console.
  info [--json] [-r] CONTAINER...
      Shows each container's header, whether its data reads and its CRC
      matches, whether it holds a container, and whether a work file beside
      it would be read instead.

With -r, folders are gone through with their subfolders; symbolic links found
there are not followed, and NAME.sav beside NAME counts as NAME's work file.
Silent on success unless -v; every failure is one line on stderr.
Exit status: 0 when every file succeeded, 1 when any failed, 2 for usage errors.
Run 'quorvane-cli SUBCOMMAND --help' for the options of one subcommand.)";

const char* const kWriteFooter = R"(A file that already is a container (it reads back and its CRC matches) is
skipped; one that only starts like a container is refused as damaged. --force
wraps both. Also refused, with nothing changed: a write-protected file, one
another program is converting, and one whose NAME.sav is a file of the user's
(anything but an empty file or the start of a container of this very save,
which an interrupted conversion leaves and the next one replaces). A symbolic
link that is named is followed: the file it points to is converted and the
link stays. The file keeps its permissions and, where allowed, its owner,
group, ACLs and extended attributes.)";

const char* const kReadFooter = R"(Without -o: exactly CONTAINER OUTPUT, as the window's read; OUTPUT may be "-".
With -o: each container goes to DIR under its file name, DIR is made when
missing. Two containers that would get the same output name both fail, before
anything is written; so does one whose output would overwrite another input.
--size N pads a shorter save with 0x00 (or --fill BYTE) and cuts a longer one
to the size an emulator expects; cutting bytes that are not the fill is said
on stderr. N may end in K or M (1024-based): --size 32K.)";

const char* const kBlankFooter = R"(OUT must not exist: blank makes new files only, and never replaces a save.
--like SAVE takes the size of the plain save SAVE holds (its unpacked size if
it is a container). The usual blanks are 0x00 and --fill 0xFF. N may end in K
or M (1024-based).)";

const char* const kInfoFooter = R"(One line per file; with --json one object per line with the keys file, status,
message, container, version, flags, compressed, unpackedSize, packedSize,
dataOffset, crc, decodes, crcMatches, holdsContainer, workFile, workFileExists,
workFileWins. A container whose plain data is itself a container is said so
("holds a container: written twice?").
A file fails (exit status 1) when it does not read as a container itself.)";

// Every usage error has one shape, whether CLI11 or the program found it, so
// that a script's user sees the same two lines whatever was wrong.
// What was meant for standard output and never got there is a failure,
// found by the latest at its last flush and close. One line says so, unless
// the command has failed already (a read to "-" tells it itself).
int withStandardOutput(int status, int earlier = 0) {
    const bool failedBefore = std::ferror(stdout) != 0;
    errno = 0;
    int error = std::fflush(stdout) != 0 ? errno : 0;
    if (std::fclose(stdout) != 0 && error == 0)
        error = errno;
    if (qcli::standardOutputError() != 0)
        error = qcli::standardOutputError();
    else if (earlier != 0)
        error = earlier;
    if (error == 0 && !failedBefore)
        return status;
    if (status == qcli::kExitOk) {
        const std::string why = error != 0 ? " (" + platform::errorText(error) + ")" : "";
        std::fprintf(stderr, "%s: cannot write standard output%s\n", qcli::kProgram, why.c_str());
    }
    return status == qcli::kExitOk ? qcli::kExitFailed : status;
}

int usageError(const std::string& command, const std::string& text) {
    const std::string where = command.empty() ? std::string() : command + ": ";
    std::fprintf(stderr, "%s: %s%s\nTry '%s --help'.\n", qcli::kProgram, where.c_str(),
                 text.c_str(), qcli::kProgram);
    return qcli::kExitUsage;
}

// CLI11 only says a subcommand is required, also when one was given but is
// not one of ours; say which word it did not know.
int parseError(const CLI::App& app, const CLI::ParseError& e) {
    const std::vector<CLI::App*> chosen = app.get_subcommands();
    if (!chosen.empty())
        return usageError(chosen.front()->get_name(), e.what());
    const std::vector<std::string> rest = app.remaining();
    if (rest.empty())
        return usageError("", "a subcommand is needed: write, read, blank or info");
    if (rest.front().size() > 1 && rest.front()[0] == '-')
        return usageError("", "unknown option " + rest.front());
    return usageError("", "unknown subcommand '" + rest.front() + "' (write, read, blank or info)");
}

// The sizes a save can have: 1 byte to 2 GiB less one, as a container holds.
constexpr uint64_t kLargestSave = 0x7FFFFFFF;

void addSizeOption(CLI::App* command, uint64_t& size, const std::string& help) {
    command->add_option("--size", size, help)
        ->type_name("N")
        ->transform(CLI::AsSizeValue(false))
        // A size is decimal: the parser would take a leading 0 for octal. A
        // transform added later runs earlier.
        ->transform(CLI::Validator(
            [](std::string& text) {
                const size_t digits = text.find_first_not_of('0');
                if (digits != std::string::npos && digits > 0 && std::isdigit(static_cast<unsigned char>(text[digits])))
                    text.erase(0, digits);
                return std::string();
            },
            "", "decimal"))
        ->check(CLI::Range(uint64_t{1}, kLargestSave).description(""));
}

void addFillOption(CLI::App* command, unsigned& fill) {
    command->add_option("--fill", fill, "The byte that pads or fills: 0x00 (the default) or 0xFF, say")
        ->type_name("BYTE")
        ->check(CLI::Range(0u, 255u).description(""));
}

}  // namespace

int main(int argc, char** argv) {
    platform::prepareProcess();
    // Names reach the layer as UTF-8 on every platform.
    std::vector<std::string> args = platform::arguments(argc, argv);
    std::vector<char*> argvUtf8;
    for (std::string& a : args)
        argvUtf8.push_back(&a[0]);
    argvUtf8.push_back(nullptr);

    CLI::App app{"Converts game saves between plain files and Retron 5 containers.",
                 qcli::kProgram};
    app.set_version_flag("--version", std::string(qcli::kProgram) + " " + QUORVANE_VERSION);
    app.require_subcommand(1);
    app.fallthrough();

    qcli::RunOptions run;
    run.jobs = std::thread::hardware_concurrency();
    if (run.jobs == 0)
        run.jobs = 1;
    app.add_flag("-v,--verbose", run.verbose, "Say what was done with each file");
    const std::string jobsHelp = "Files handled at once (default: the number of processors, " +
                                 std::to_string(run.jobs) + ")";

    qcli::WriteOptions writeOptions;
    std::vector<std::string> writePaths;
    CLI::App* write = app.add_subcommand(
        "write", "Turn plain files into Retron 5 containers in place, as the window does");
    write->add_flag("--stored", writeOptions.stored, "Store the data as it is, not compressed");
    write->add_flag("--force", writeOptions.force, "Wrap files that already are containers");
    write->add_flag("-r,--recursive", writeOptions.recursive, "Go through folders");
    write->add_option("-j,--jobs", run.jobs, jobsHelp)->type_name("N")->check(CLI::Range(1u, 4096u).description(""));
    write->add_option("PATH", writePaths, "Plain files, or folders with -r")->required();

    qcli::ReadOptions readOptions;
    std::vector<std::string> readPaths;
    std::string ext;
    CLI::App* read = app.add_subcommand(
        "read", "Turn Retron 5 containers back into plain files, as the window does");
    read->add_option("-o,--output-dir", readOptions.outDir,
                     "Folder for the plain files (the many-files form)");
    CLI::Option* extOption = read->add_option(
        "--ext", ext, "Replace each name's last extension by EXT (e.g. .srm); \"\" drops it");
    read->add_flag("-r,--recursive", readOptions.recursive, "Go through folders (with -o)");
    read->add_option("-j,--jobs", run.jobs, jobsHelp)->type_name("N")->check(CLI::Range(1u, 4096u).description(""));
    uint64_t readSize = 0;
    unsigned readFill = 0;
    addSizeOption(read, readSize, "Pad or cut each plain save to N bytes");
    CLI::Option* readFillOption = nullptr;
    addFillOption(read, readFill);
    readFillOption = read->get_option("--fill");
    read->add_option("FILES", readPaths, "CONTAINER OUTPUT, or with -o the containers")
        ->required();

    qcli::BlankOptions blankOptions;
    uint64_t blankSize = 0;
    unsigned blankFill = 0;
    std::string blankOut;
    CLI::App* blank = app.add_subcommand("blank", "Write a new Retron 5 container holding a blank save");
    addSizeOption(blank, blankSize, "The blank save's size in bytes");
    CLI::Option* likeOption =
        blank->add_option("--like", blankOptions.like, "Take the size of this save (plain or container)")
            ->type_name("SAVE");
    blank->get_option("--size")->excludes(likeOption);
    addFillOption(blank, blankFill);
    blank->add_flag("--stored", blankOptions.stored, "Store the blank save as it is, not compressed");
    blank->add_option("OUT", blankOut, "The new container")->required();

    qcli::InfoOptions infoOptions;
    std::vector<std::string> infoPaths;
    CLI::App* info = app.add_subcommand("info", "Show what is in Retron 5 containers");
    info->add_flag("--json", infoOptions.json, "One JSON object per line, for scripts");
    info->add_flag("-r,--recursive", infoOptions.recursive, "Go through folders");
    info->add_option("-j,--jobs", run.jobs, jobsHelp)->type_name("N")->check(CLI::Range(1u, 4096u).description(""));
    info->add_option("CONTAINER", infoPaths, "Container files, or folders with -r")->required();

    // Set after the subcommands, which would otherwise inherit it.
    app.footer(kFooter);
    write->footer(kWriteFooter);
    read->footer(kReadFooter);
    blank->footer(kBlankFooter);
    info->footer(kInfoFooter);

    try {
        app.parse(static_cast<int>(args.size()), argvUtf8.data());
    } catch (const CLI::ParseError& e) {
        // --help and --version arrive here too, and belong on stdout.
        if (e.get_exit_code() == 0) {
            errno = 0;
            app.exit(e);
            return withStandardOutput(qcli::kExitOk, std::ferror(stdout) != 0 ? errno : 0);
        }
        return parseError(app, e);
    }

    auto dispatch = [&] {
        if (write->parsed())
            return qcli::runWrite(writePaths, writeOptions, run);

        if (info->parsed())
            return qcli::runInfo(infoPaths, infoOptions, run);

        if (blank->parsed()) {
            if (blankSize == 0 && blankOptions.like.empty())
                return usageError("blank", "--size N or --like SAVE is needed");
            if (blankOut == "-")
                return usageError("blank", "OUT is a new file, not \"-\"");
            blankOptions.bytes = static_cast<uint32_t>(blankSize);
            blankOptions.fill = static_cast<uint8_t>(blankFill);
            return qcli::runBlank(blankOut, blankOptions, run);
        }

        std::optional<quorvane::PlainSize> size;
        if (readSize != 0)
            size = quorvane::PlainSize{static_cast<uint32_t>(readSize), static_cast<uint8_t>(readFill)};
        else if (!readFillOption->empty())
            return usageError("read", "--fill needs --size N");
        readOptions.size = size;

        if (readOptions.outDir.empty()) {
            if (!read->get_option("--output-dir")->empty())
                return usageError("read", "-o needs a folder name");
            if (readOptions.recursive || !extOption->empty())
                return usageError("read", "-r and --ext need -o DIR");
            if (readPaths.size() != 2)
                return usageError("read", "expected CONTAINER OUTPUT, or -o DIR CONTAINER...");
            return qcli::runReadOne(readPaths[0], readPaths[1], run, size);
        }
        if (std::any_of(ext.begin(), ext.end(), platform::isSeparator))
            return usageError("read", "--ext takes an extension, not a path");
        if (!extOption->empty()) {
            readOptions.replaceExt = true;
            readOptions.ext = ext.empty() || ext[0] == '.' ? ext : "." + ext;
        }
        for (const std::string& p : readPaths)
            if (p == "-")
                return usageError("read", "\"-\" is an output, not a container");
        return qcli::runReadMany(readPaths, readOptions, run);
    };
    const int status = withStandardOutput(dispatch());
    if (const int sig = qcli::interruptingSignal())
        platform::endByInterrupt(sig);
    return status;
}

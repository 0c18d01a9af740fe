// quorvane-cli: the window's two conversions, for many files at a time.
#include <cctype>
#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "Process.h"
#include "Sentences.h"
#include "commands.h"
#include "pool.h"

namespace {

// CLI11 prints this text below the option list of the program's own --help; the four footers after
// it do the same for their subcommands. They are raw strings, so line breaks and quotes appear as
// typed, and a changed option has to be changed here by hand as well.
const char* const kFooter = R"(Forms:
  write [--stored] [-f] [--system SYSTEM] [-r] [-j N] PATH...
  write [-o DIR [--ext EXT]] ... PATH...
      Turns each plain file into a Retron 5 container in place, compressed
      unless --stored. A file that already is a container is skipped unless
      -f (--force). With --system gba or genesis, the save is first laid out as
      the console keeps saves of that system. With -o DIR, each container
      is written into DIR instead (under its name, or with its last
      extension replaced by EXT) and the plain file stays as it is.
  read [-f] [--system SYSTEM] [--size N [--fill BYTE]] CONTAINER OUTPUT
      Writes the plain bytes of CONTAINER ("-": standard input) to OUTPUT ("-":
      standard output, which must not be a terminal unless -f).
      An OUTPUT that holds other bytes is kept unless -f (--force).
      A left-over work file CONTAINER.sav that wraps the plain save beside it
      is taken first. With --system, the save emulators use for that system
      is written instead of the bytes as stored. With --size, the save is
      padded or cut to N bytes.
  read [-r] [-j N] [--ext EXT] [--system SYSTEM] [--size N ...] -o DIR CONTAINER...
      Reads many containers into DIR, each under its own name, or with its
      last extension replaced by EXT.
  blank (--size N | --like SAVE | --system SYSTEM) [--fill BYTE] [--stored] OUT
      Writes a new container OUT holding N bytes of 0x00 (or of BYTE): a
      blank save, to clear a cartridge's save from the console.
  info [--json] [-r] CONTAINER...   ("-" is standard input)
      Shows each container's header, whether its data reads and its CRC
      matches, whether it holds a container, and whether a work file beside
      it would be read instead.

With -r, folders are gone through with their subfolders; symbolic links found
there are not followed, and NAME.sav beside NAME counts as NAME's work file.
Silent on success unless -v; every failure is one line on stderr.
Exit status: 0 when every file succeeded, 1 when any failed, 2 for usage errors.
Run 'quorvane-cli SUBCOMMAND --help' for the options of one subcommand.)";

// The GBA numbers fit together: 0x22000 is 139264 bytes, which is 128 KiB (0x20000) plus 8 KiB, so
// the largest plain save ends where the EEPROM area begins and an 8 KiB EEPROM save fills the
// buffer to its last byte.
const char* const kWriteFooter = R"(A file that already is a container (it reads back and its CRC matches) is
skipped; one that only starts like a container is refused as damaged. --force
wraps both. Also refused, with nothing changed: a write-protected file, one
another program is converting, and one whose NAME.sav is a file of the user's
(anything but an empty file or the start of a container of this very save,
which an interrupted conversion leaves and the next one replaces). A symbolic
link that is named is followed: the file it points to is converted and the
link stays. The file keeps its permissions and, where allowed, its owner,
group, ACLs and extended attributes.
With -o DIR the plain files are only read: each container goes to DIR (made
when missing) under the save's name, or with its last extension replaced by
--ext EXT, as read -o names its outputs, with the same refusals: outputs that
would share a name or overwrite an input, and an output file of other bytes
unless -f. A container already there of this very save is "already up to
date". Onto the card in one step: write -o /media/card/saves --ext .sav Zelda.srm
--system gba: the console keeps a GBA save in 0x22000 bytes of 0xFF, an
EEPROM save (512 bytes or 8 KiB) at 0x20000 and any other (32, 64 or 128 KiB)
at 0; a 16-byte clock trailer after 512 bytes, 8, 64 or 128 KiB is removed.
--system genesis: the console keeps a Genesis save on the odd bytes of 64 KiB
of 0xFF; the save may be odd (that layout already), compact (the save's bytes
alone) or doubled (each byte twice), told from its bytes or named with
--genesis. The system must be named: 8 KiB is a size of many systems. A save
that fits no layout exactly is refused, and what was done is said on stderr.)";

const char* const kReadFooter = R"(Without -o: exactly CONTAINER OUTPUT, as the window's read; OUTPUT may be "-".
With -o: each container goes to DIR under its file name, DIR is made when
missing. Two containers that would get the same output name both fail, before
anything is written; so does one whose output would overwrite another input.
An output file that is there already and holds other bytes is refused ("OUT
exists; --force replaces it"), as gzip refuses one; one that holds these very
bytes is "already up to date". -f (--force) replaces it, once the new bytes are
completely written. (This is new: reads used to replace an output silently.)
--system gba gives a GBA save as emulators keep it from the console's
0x22000-byte buffer: 32, 64 or 128 KiB from 0 (the smallest that holds its
data), or an EEPROM's 512 bytes or 8 KiB from 0x20000. A buffer with data in
both places, or none, is refused. --system auto does so for a 0x22000-byte
save and leaves any other as it is. --system genesis gives the console's
Genesis layout (--genesis odd, the default), its odd bytes alone (compact),
or each of them twice (doubled). What was done is said on stderr.
Without --system the bytes are written as stored; a GBA save as the console
keeps it is said so on stderr.
--size N pads a shorter save with 0x00 (or --fill BYTE) and cuts a longer one
to the size an emulator expects, after --system. A cut that would drop bytes
that are not the fill is refused, with nothing written; -f (--force) cuts them
all the same. N may end in K or M (1024-based): --size 32K.)";

const char* const kBlankFooter = R"(OUT must not exist: blank makes new files only, and never replaces a save.
One of --size, --like and --system gives the size.
--like SAVE takes the size of the plain save SAVE holds (its unpacked size if
it is a container). The usual blanks are 0x00 and --fill 0xFF. N may end in K
or M (1024-based). --system gba makes the console's erased GBA save (0x22000
bytes of 0xFF), --system genesis its erased Genesis save (64 KiB of 0xFF).)";

// These keys are the ones describeJson sets; a key added or renamed there has to follow here,
// since scripts are written from this list.
const char* const kInfoFooter = R"(One line per file; with --json one object per line with the keys file, status,
message, container, version, flags, compressed, unpackedSize, packedSize,
dataOffset, crc, decodes, crcMatches, holdsContainer, workFile, workFileExists,
workFileWins, layout. A container whose plain data is itself a container is
said so ("holds a container: written twice?"), and a GBA or Genesis save as
the console keeps it is named, with where its save lies (layout).
A file fails (exit status 1) when it does not read as a container itself.)";

// Every usage error has one shape, whether CLI11 or the program found it, so
// that a script's user sees the same two lines whatever was wrong.
// What was meant for standard output and never got there is a failure,
// found by the latest at its last flush and close. One line says so, unless
// the command has failed already (a read to "-" tells it itself).
int withStandardOutput(int status, int earlier = 0) {
    // A write that failed earlier may have discarded its bytes, and then the flush below has
    // nothing left to fail on. The stream's own error flag still remembers it, so it is read
    // first; fclose ends the stream and the flag with it.
    const bool failedBefore = std::ferror(stdout) != 0;
    errno = 0;
    int error = std::fflush(stdout) != 0 ? errno : 0;
    // Closed even when the flush failed, and its errno is taken only when the flush gave none, so
    // the first cause is the one told. Nothing may be written to stdout after this, so callers
    // finish their output before the call.
    if (std::fclose(stdout) != 0 && error == 0)
        error = errno;
    if (qcli::standardOutputError() != 0)
        error = qcli::standardOutputError();
    else if (earlier != 0)
        error = earlier;
    if (error == 0 && !failedBefore)
        return status;
    if (status == qcli::kExitOk)
        std::fprintf(stderr, "%s: %s\n", qcli::kProgram, quorvane::cannotWriteStandardOutput(error).c_str());
    // A success turns into kExitFailed, while a status that already tells of a failure passes
    // unchanged: a usage error stays a usage error.
    return status == qcli::kExitOk ? qcli::kExitFailed : status;
}

// Returns the exit status, so that callers can return the call itself. With command "read" and
// text "--fill needs --size N" it prints the program name and "read: --fill needs --size N", then
// a second line pointing to that subcommand's --help. An empty command leaves out the prefix and
// points to the program's own --help.
int usageError(const std::string& command, const std::string& text) {
    const std::string where = command.empty() ? std::string() : command + ": ";
    const std::string help = command.empty() ? std::string(qcli::kProgram) : std::string(qcli::kProgram) + " " + command;
    std::fprintf(stderr, "%s: %s%s\nTry '%s --help'.\n", qcli::kProgram, where.c_str(), text.c_str(),
                 help.c_str());
    return qcli::kExitUsage;
}

// CLI11 only says a subcommand is required, also when one was given but is
// not one of ours; say which word it did not know.
int parseError(const CLI::App& app, const CLI::ParseError& e) {
    const std::vector<CLI::App*> chosen = app.get_subcommands();
    if (!chosen.empty()) {
        // A word the parser took for an option it does not know, also where
        // it then says only that a file is missing.
        std::vector<std::string> words = chosen.front()->remaining();
        // fallthrough() hands a word the subcommand does not know up to the app, so an unknown
        // option can sit in either list and both are searched, the subcommand's own first.
        const std::vector<std::string> above = app.remaining();
        words.insert(words.end(), above.begin(), above.end());
        // A lone "-" stands for standard input or output and is no option, hence the length test:
        // "-x" is reported, while "-" or "save.bin" is passed over.
        for (const std::string& word : words)
            if (word.size() > 1 && word[0] == '-')
                return usageError(chosen.front()->get_name(),
                                  "unknown option " + word + " (a file whose name starts with '-' goes after --)");
        return usageError(chosen.front()->get_name(), e.what());
    }
    // No subcommand was recognised, so what the app could not place starts with the word meant as
    // one: "frob a.srm" gives unknown subcommand 'frob', and nothing left over means that none was
    // typed.
    const std::vector<std::string> rest = app.remaining();
    if (rest.empty())
        return usageError("", "a subcommand is needed: write, read, blank or info");
    if (rest.front().size() > 1 && rest.front()[0] == '-')
        return usageError("", "unknown option " + rest.front() +
                                  " (a file whose name starts with '-' goes after --)");
    return usageError("", "unknown subcommand '" + rest.front() + "' (write, read, blank or info)");
}

// The sizes a save can have: 1 byte to 2 GiB less one, as a container holds.
constexpr uint64_t kLargestSave = 0x7FFFFFFF;

// The value goes through three steps: leading zeros are dropped, a K or M suffix is multiplied out
// with 1024, and the result is checked against the range. So 032K becomes 32K, then 32768. A 0 is
// refused, which lets ReadCommand and BlankCommand take a size of 0 to mean that --size was not
// given.
void addSizeOption(CLI::App* command, uint64_t& size, const std::string& help) {
    command->add_option("--size", size, help)
        ->type_name("N")
        ->transform(CLI::AsSizeValue(false))
        // A size is decimal: the parser would take a leading 0 for octal. A
        // transform added later runs earlier.
        ->transform(CLI::Validator(
            [](std::string& text) {
                // "0100" has its first non-zero character at 1, a digit, and becomes "100".
                // "0x200" is kept whole because an x follows the zero, and "0" or "000" has no
                // such position and is left for the range check to refuse.
                const size_t digits = text.find_first_not_of('0');
                if (digits != std::string::npos && digits > 0 && std::isdigit(static_cast<unsigned char>(text[digits])))
                    text.erase(0, digits);
                return std::string();
            },
            "", "decimal"))
        ->check(CLI::Range(uint64_t{1}, kLargestSave).description(""))
        ->option_text("N");  // not the parser's own list of units
}

// There is no error result: the parser has already checked the name against the list given to
// addSystemOption. What is left at the end is an empty name, meaning no --system, and the save
// stays as stored.
quorvane::System systemNamed(const std::string& name) {
    if (name == "gba")
        return quorvane::System::gba;
    if (name == "genesis")
        return quorvane::System::genesis;
    if (name == "auto")
        return quorvane::System::automatic;
    return quorvane::System::asStored;
}

std::optional<quorvane::GenesisStyle> styleNamed(const std::string& name) {
    if (name == "odd")
        return quorvane::GenesisStyle::odd;
    if (name == "compact")
        return quorvane::GenesisStyle::compact;
    if (name == "doubled")
        return quorvane::GenesisStyle::doubled;
    // No style was named: layoutNamed tells from this that --genesis was not given, which it
    // accepts with any system.
    return std::nullopt;
}

CLI::Option* addSystemOption(CLI::App* command, std::string& system, std::vector<std::string> names,
                             const std::string& help) {
    return command->add_option("--system", system, help)
        ->type_name("SYSTEM")
        ->check(CLI::IsMember(std::move(names)).description(""))
        ->option_text("SYSTEM");
}

CLI::Option* addGenesisOption(CLI::App* command, std::string& style, const std::string& help) {
    return command->add_option("--genesis", style, help)
        ->type_name("STYLE")
        ->check(CLI::IsMember({"odd", "compact", "doubled"}).description(""));
}

// The layout a subcommand's --system and --genesis name, or a usage error.
bool layoutNamed(const std::string& system, const std::string& style, quorvane::Layout* layout,
                 std::string* error) {
    layout->system = systemNamed(system);
    layout->genesis = styleNamed(style);
    // The parser checks each option by itself, so the pair is judged here: --genesis odd with
    // --system gba, or with no --system, is an error.
    if (layout->genesis && layout->system != quorvane::System::genesis) {
        *error = "--genesis needs --system genesis";
        return false;
    }
    return true;
}

void addFillOption(CLI::App* command, unsigned& fill) {
    // The range ends at 255, so the later cast to uint8_t in run() cannot change the value.
    command->add_option("--fill", fill, "The byte that pads or fills: 0x00 (the default) or 0xFF, say")
        ->type_name("BYTE")
        ->check(CLI::Range(0u, 255u).description(""))
        ->option_text("BYTE");
}

// The options every subcommand that goes through files shares.
void addJobsOption(CLI::App* command, qcli::RunOptions& run, const std::string& help) {
    command->add_option("-j,--jobs", run.jobs, help)->type_name("N")->check(CLI::Range(1u, 4096u).description(""));
}

// "--ext EXT": with its leading dot, or empty to drop the extension.
std::string extensionOf(const std::string& ext) {
    // "sav" becomes ".sav", ".sav" stays as it is and "" stays empty. Without the test for empty,
    // "" would turn into "." and leave a dot at the end of the names.
    return ext.empty() || ext[0] == '.' ? ext : "." + ext;
}

bool namesAPath(const std::string& ext) {
    // A value such as "../x" would send an output to another folder than DIR, so takeExtension
    // refuses one that holds a separator.
    return std::any_of(ext.begin(), ext.end(), quorvane::isSeparator);
}

// Each subcommand: what its words say once parsed, and how it is run.
// Write and read both take names, -o's --ext, and --system with --genesis.
struct ConversionCommand {
    CLI::App* command = nullptr;
    std::vector<std::string> paths;
    std::string ext;
    // Kept beside ext because --ext "" is a request of its own, to drop the extension, and the
    // string alone cannot tell it from no --ext.
    CLI::Option* extOption = nullptr;
    std::string system;
    std::string genesis;

    // -o DIR given, with no folder name.
    bool gaveEmptyFolder() const { return !command->get_option("--output-dir")->empty(); }

    // With -o: --ext, when given, into what names the outputs; false for a path.
    bool takeExtension(bool* replaceExt, std::string* taken) const {
        // Checked before anything is set, so on false the caller's values are untouched. Without
        // --ext the string is empty and passes.
        if (namesAPath(ext))
            return false;
        if (!extOption->empty()) {
            *replaceExt = true;
            *taken = extensionOf(ext);
        }
        return true;
    }
};

// add() gives CLI11 references to the members, and parsing fills them; run() then checks what the
// parser cannot and picks the form. An object must therefore stay in place, neither copied nor
// moved, from add() until run() is done. The other command types work in the same way.
struct WriteCommand : ConversionCommand {
    qcli::WriteOptions options;

    void add(CLI::App& app, qcli::RunOptions& run, const std::string& jobsHelp) {
        command = app.add_subcommand("write", "Turn plain files into Retron 5 containers in place, as the window does");
        command->add_flag("--stored", options.stored, "Store the data as it is, not compressed");
        command->add_flag("-f,--force", options.force, "Wrap files that already are containers");
        command->add_flag("-r,--recursive", options.recursive, "Go through folders");
        addJobsOption(command, run, jobsHelp);
        command->add_option("-o,--output-dir", options.outDir,
                            "Write each container into DIR, leaving the plain file as it is");
        extOption = command->add_option(
            "--ext", ext, "With -o: replace each name's last extension by EXT (e.g. .sav); \"\" drops it");
        addSystemOption(command, system, {"gba", "genesis"},
                        "Lay each save out as the console keeps it for SYSTEM first: gba or genesis");
        addGenesisOption(command, genesis, "With --system genesis: the save is odd, compact or doubled (else told)");
        command->add_option("PATH", paths, "Plain files, or folders with -r")->required();
        command->footer(kWriteFooter);
    }

    int run(const qcli::RunOptions& run) {
        std::string layoutError;
        if (!layoutNamed(system, genesis, &options.layout, &layoutError))
            return usageError("write", layoutError);
        // An empty outDir has two causes, no -o or -o with an empty name; the second is an error
        // rather than a quiet conversion in place.
        if (options.outDir.empty()) {
            if (gaveEmptyFolder())
                return usageError("write", "-o needs a folder name");
            // The in-place form keeps each file's name, so there is nothing --ext could change.
            if (!extOption->empty())
                return usageError("write", "--ext needs -o DIR");
            return qcli::runWrite(paths, options, run);
        }
        if (!takeExtension(&options.replaceExt, &options.ext))
            return usageError("write", "--ext takes an extension, not a path");
        return qcli::runWriteMany(paths, options, run);
    }
};

struct ReadCommand : ConversionCommand {
    qcli::ReadOptions options;
    uint64_t size = 0;
    unsigned fill = 0;
    // Held here and not in options because the one flag steers three things in run(): forceCut,
    // keepExisting and the last argument of runReadOne.
    bool force = false;

    void add(CLI::App& app, qcli::RunOptions& run, const std::string& jobsHelp) {
        command = app.add_subcommand("read", "Turn Retron 5 containers back into plain files, as the window does");
        command->add_option("-o,--output-dir", options.outDir, "Folder for the plain files (the many-files form)");
        extOption = command->add_option("--ext", ext,
                                        "Replace each name's last extension by EXT (e.g. .srm); \"\" drops it");
        command->add_flag("-r,--recursive", options.recursive, "Go through folders (with -o)");
        addJobsOption(command, run, jobsHelp);
        addSizeOption(command, size, "Pad or cut each plain save to N bytes");
        addFillOption(command, fill);
        command->add_flag("-f,--force", force,
                          "Replace an OUTPUT that holds other bytes; with --size, cut even bytes that are not the fill");
        addSystemOption(command, system, {"gba", "genesis", "auto"},
                        "Give the save emulators use for SYSTEM: gba, genesis or auto (gba where it is one)");
        addGenesisOption(command, genesis, "With --system genesis: odd (as the console keeps it), compact or doubled");
        command->add_option("FILES", paths, "CONTAINER OUTPUT, or with -o the containers")->required();
        command->footer(kReadFooter);
    }

    int run(const qcli::RunOptions& run) {
        quorvane::ReadOptions& how = options.how;
        // Both casts keep the value: the size is at most 0x7FFFFFFF and the fill at most 255. A
        // --fill without --size is found by its presence and not its value, since --fill 0 equals
        // the default.
        if (size != 0)
            how.size = quorvane::PlainSize{static_cast<uint32_t>(size), static_cast<uint8_t>(fill)};
        else if (!command->get_option("--fill")->empty())
            return usageError("read", "--fill needs --size N");
        how.forceCut = force;
        how.keepExisting = !force;
        std::string layoutError;
        if (!layoutNamed(system, genesis, &how.layout, &layoutError))
            return usageError("read", layoutError);

        if (options.outDir.empty()) {
            if (gaveEmptyFolder())
                return usageError("read", "-o needs a folder name");
            if (options.recursive || !extOption->empty())
                return usageError("read", "-r and --ext need -o DIR");
            // The parser requires at least one path and sets no upper limit, because the -o form
            // takes any number; the pair is counted here.
            if (paths.size() != 2)
                return usageError("read", "expected CONTAINER OUTPUT, or -o DIR CONTAINER...");
            return qcli::runReadOne(paths[0], paths[1], run, how, force);
        }
        if (!takeExtension(&options.replaceExt, &options.ext))
            return usageError("read", "--ext takes an extension, not a path");
        // With -o the outputs take their names from the containers, and "-" has none to give.
        for (const std::string& p : paths)
            if (p == "-")
                return usageError("read", "\"-\" is an output, not a container");
        return qcli::runReadMany(paths, options, run);
    }
};

// Stands apart from ConversionCommand: there is a single output, with no --ext, --genesis or
// folder form. The size comes from one of three sources and the parser refuses two at once, so
// run() has just to see that one is there.
struct BlankCommand {
    CLI::App* command = nullptr;
    qcli::BlankOptions options;
    uint64_t size = 0;
    unsigned fill = 0;
    std::string out;
    std::string system;

    void add(CLI::App& app) {
        command = app.add_subcommand("blank", "Write a new Retron 5 container holding a blank save");
        addSizeOption(command, size, "The blank save's size in bytes");
        CLI::Option* likeOption =
            command->add_option("--like", options.like, "Take the size of this save (plain or container)")
                ->type_name("SAVE")
                ->option_text("SAVE");
        // An exclusion holds in both directions, so it is stated once for the pair. --size must be
        // registered by then, as get_option throws for a name it does not know.
        command->get_option("--size")->excludes(likeOption);
        addFillOption(command, fill);
        command->add_flag("--stored", options.stored, "Store the blank save as it is, not compressed");
        // A system fixes both the length and the fill byte, so it excludes --fill too, which
        // --size and --like allow.
        addSystemOption(command, system, {"gba", "genesis"},
                        "The console's erased save of SYSTEM: gba (0x22000 bytes of 0xFF) or genesis (64 KiB)")
            ->excludes(command->get_option("--size"))
            ->excludes(likeOption)
            ->excludes(command->get_option("--fill"));
        command->add_option("OUT", out, "The new container")->required();
        command->footer(kBlankFooter);
    }

    int run(const qcli::RunOptions& run) {
        options.system = systemNamed(system);
        // Each source is judged by its value, so --like "" counts as missing.
        if (size == 0 && options.like.empty() && system.empty())
            return usageError("blank", "--size N, --like SAVE or --system SYSTEM is needed");
        if (out == "-")
            return usageError("blank", "OUT is a new file, not \"-\"");
        options.bytes = static_cast<uint32_t>(size);
        options.fill = static_cast<uint8_t>(fill);
        return qcli::runBlank(out, options, run);
    }
};

struct InfoCommand {
    CLI::App* command = nullptr;
    qcli::InfoOptions options;
    std::vector<std::string> paths;

    void add(CLI::App& app, qcli::RunOptions& run, const std::string& jobsHelp) {
        command = app.add_subcommand("info", "Show what is in Retron 5 containers");
        command->add_flag("--json", options.json, "One JSON object per line, for scripts");
        command->add_flag("-r,--recursive", options.recursive, "Go through folders");
        addJobsOption(command, run, jobsHelp);
        command->add_option("CONTAINER", paths, "Container files, or folders with -r")->required();
        command->footer(kInfoFooter);
    }

    int run(const qcli::RunOptions& run) { return qcli::runInfo(paths, options, run); }
};

}  // namespace

int main(int argc, char** argv) {
    quorvane::prepareProcess();
    // Names reach the layer as UTF-8 on every platform.
    std::vector<std::string> args = quorvane::arguments(argc, argv);
    std::vector<char*> argvUtf8;
    for (std::string& a : args)
        argvUtf8.push_back(&a[0]);
    argvUtf8.push_back(nullptr);

    CLI::App app{"Converts game saves between plain files and Retron 5 containers.", qcli::kProgram};
    app.set_version_flag("--version", std::string(qcli::kProgram) + " " + QUORVANE_VERSION);
    app.require_subcommand(1);
    app.fallthrough();

    qcli::RunOptions run;
    run.jobs = std::max(1u, std::thread::hardware_concurrency());
    app.add_flag("-v,--verbose", run.verbose, "Say what was done with each file");
    app.add_flag("-q,--quiet", run.quiet, "Say nothing but the failures: no notes or hints");
    const std::string jobsHelp =
        "Files handled at once (default: the number of processors, " + std::to_string(run.jobs) + ")";

    WriteCommand write;
    ReadCommand read;
    BlankCommand blank;
    InfoCommand info;
    write.add(app, run, jobsHelp);
    read.add(app, run, jobsHelp);
    blank.add(app);
    info.add(app, run, jobsHelp);
    // Set after the subcommands, which would otherwise inherit it.
    app.footer(kFooter);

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

    // More threads than the descriptors allow would fail files, not do them.
    run.jobs = qcli::threadsAllowed(run.jobs);
    const int status = withStandardOutput(write.command->parsed()   ? write.run(run)
                                          : info.command->parsed()  ? info.run(run)
                                          : blank.command->parsed() ? blank.run(run)
                                                                    : read.run(run));
    if (const int sig = qcli::interruptingSignal())
        quorvane::endByInterrupt(sig);
    return status;
}

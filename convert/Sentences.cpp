/*
 * Words the messages shown to the user, so that the same event reads the same wherever it is
 * reported. Most are fixed clauses with a status or system error text put in. runSummary and
 * meantConversion instead choose their wording from counts, and depend on those counts describing
 * the same set of files.
 */
#include "Sentences.h"

#include "Platform.h"
#include "RetronFormat.h"

namespace quorvane {

std::string statusMessage(int32_t status) {
    return retronStatusMessage(status);
}

bool payloadCompressed(const Inspection& in) {
    return (in.header.flags & retron::kFlagCompressed) != 0;
}

std::string fileFailure(int error) {
    return std::string(retronStatusMessage(RETRON_ERR_FILE)) + " (" + platform::errorText(error) + ")";
}

std::string outOfMemory() {
    return retronStatusMessage(RETRON_ERR_MEMORY);
}

std::string cannotBeRead(const std::string& why) {
    return "cannot be read (" + why + ")";
}

std::string cannotBeRead(int error) {
    return cannotBeRead(platform::errorText(error));
}

std::string tooLargeForContainer() {
    return "too large for a Retron 5 container";
}

// An error of 0 means no cause is known, so the brackets are left off.
std::string cannotWriteStandardOutput(int error) {
    return error != 0 ? "cannot write standard output (" + platform::errorText(error) + ")"
                      : "cannot write standard output";
}

std::string notToTerminal() {
    return "not written to a terminal: standard output is one (--force writes it there)";
}

std::string notAFolder() {
    return "not a folder";
}

std::string cannotBeMade(int error) {
    return "cannot be made (" + platform::errorText(error) + ")";
}

std::string notDone() {
    return "a file of the batch was not done";
}

std::string interrupted(size_t notBegun, size_t total) {
    return "interrupted: " + std::to_string(notBegun) + " of " + std::to_string(total) + " files not begun";
}

std::string tooLargeForBrowser() {
    return "too large to convert in this browser";
}

namespace {

// "1 file", "1,234 files": a count, its thousands grouped as in English.
std::string plural(size_t n, const char* one, const char* many) {
    std::string digits = std::to_string(n);
    // Works from the right, so a comma already placed never shifts the next position: 1234567
    // becomes 1234,567, then 1,234,567. Stopping at 3 keeps a comma from leading the number, as in
    // ",123".
    for (size_t at = digits.size(); at > 3; at -= 3)
        digits.insert(at - 3, ",");
    return digits + " " + (n == 1 ? one : many);
}

}  // namespace

std::string runSummary(const std::string& title, bool headers, const RunCount& count) {
    // Counts are unsigned, so a plain subtraction would wrap to a huge number if more were begun
    // than listed; the same guard protects `left`.
    const size_t notBegun = count.files > count.begun ? count.files - count.begun : 0;
    const size_t settled = count.converted + count.failed;
    // Files that were begun but neither converted nor failed.
    const size_t left = count.begun > settled ? count.begun - settled : 0;
    // A stop outranks a cancel when both are set, because it carries a reason.
    const std::string end = !count.stopped.empty()
                                ? "; the converter stopped (" + count.stopped + "), " +
                                      plural(notBegun, "file", "files") + " not converted."
                            : count.cancelled ? "; cancelled, " + plural(notBegun, "file", "files") + " not begun."
                                              : std::string(".");
    std::string s = title + ": " + plural(count.files, "file", "files");
    // Looking at headers converts nothing, so only the files that failed to read are counted.
    if (headers) {
        if (count.failed > 0)
            s += ", " + std::to_string(count.failed) + " not " +
                 (count.failed == 1 ? "a container that reads" : "containers that read");
        return s + end;
    }
    s += ", " + std::to_string(count.converted) + " converted";
    // With 3 files begun, 1 converted and 1 failed, this adds ", 1 left as it was".
    if (left > 0)
        s += ", " + std::to_string(left) + " left as " + (left == 1 ? "it was" : "they were");
    if (count.failed > 0)
        s += ", " + std::to_string(count.failed) + " failed";
    return s + end;
}

Meant meantConversion(size_t chosen, size_t read, size_t containers) {
    Meant m;
    // A file that could not be read rules out both answers, and so does a mixture: of 3 files read
    // with 1 container, neither flag is set and no sentence is chosen.
    m.read = read == chosen && containers == chosen;
    m.write = read == chosen && containers == 0;
    if (m.read)
        m.sentence = chosen == 1 ? "This is a Retron 5 file: Read is what you want."
                                 : "These are all Retron 5 files: Read is what you want.";
    else if (m.write)
        m.sentence = chosen == 1 ? "This is no Retron 5 file: Write is what you want."
                                 : "None of these is a Retron 5 file: Write is what you want.";
    return m;
}

}  // namespace quorvane

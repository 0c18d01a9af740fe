#include "Sentences.h"

#include <algorithm>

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

std::string pageSentence(const std::string& name, const Outcome& outcome) {
    // The page's memory is the browser's, far less than a machine's.
    return printable(outcome.kind == Kind::noMemory ? name + ": " + tooLargeForBrowser() : outcome.sentence);
}

namespace {

// "1,234": thousands grouped as in English.
std::string grouped(uint64_t n) {
    std::string digits = std::to_string(n);
    for (size_t at = digits.size(); at > 3; at -= 3)
        digits.insert(at - 3, ",");
    return digits;
}

// "1 file", "1,234 files".
std::string plural(uint64_t n, const char* one, const char* many) {
    return grouped(n) + " " + (n == 1 ? one : many);
}

// "a, b, c, …": the first three of `count` paths.
std::string listed(size_t count, const std::vector<std::string>& paths) {
    std::string s;
    const size_t shown = std::min<size_t>({count, paths.size(), 3});
    for (size_t i = 0; i < shown; i++)
        s += (i > 0 ? ", " : "") + paths[i];
    return count > shown ? s + ", \u2026" : s;
}

// What the field's JavaScript counts as its length: UTF-16 units.
size_t typedLength(const std::string& text) {
    size_t n = 0;
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if ((b & 0xC0) != 0x80)
            n += b >= 0xF0 ? 2 : 1;
    }
    return n;
}

}  // namespace

std::string runSummary(const std::string& title, bool headers, const RunCount& count) {
    const size_t notBegun = count.files > count.begun ? count.files - count.begun : 0;
    const size_t settled = count.converted + count.failed;
    const size_t left = count.begun > settled ? count.begun - settled : 0;
    const std::string end = !count.stopped.empty()
                                ? "; the converter stopped (" + count.stopped + "), " +
                                      plural(notBegun, "file", "files") + " not converted."
                            : count.cancelled ? "; cancelled, " + plural(notBegun, "file", "files") + " not begun."
                                              : std::string(".");
    std::string s = title + ": " + plural(count.files, "file", "files");
    if (headers) {
        if (count.failed > 0)
            s += ", " + grouped(count.failed) + " not " +
                 (count.failed == 1 ? "a container that reads" : "containers that read");
        return s + end;
    }
    s += ", " + grouped(count.converted) + " converted";
    if (left > 0)
        s += ", " + grouped(left) + " left as " + (left == 1 ? "it was" : "they were");
    if (count.failed > 0)
        s += ", " + grouped(count.failed) + " failed";
    return s + end;
}

Meant meantConversion(size_t chosen, size_t read, size_t containers, size_t empty) {
    Meant m;
    m.read = read == chosen && containers == chosen && empty == 0;
    m.write = read == chosen && containers == 0 && empty == 0;
    if (m.read)
        m.sentence = chosen == 1 ? "This is a Retron 5 file: Read is what you want."
                                 : "These are all Retron 5 files: Read is what you want.";
    else if (m.write)
        m.sentence = chosen == 1 ? "This is no Retron 5 file: Write is what you want."
                                 : "None of these is a Retron 5 file: Write is what you want.";
    return m;
}

std::string chosenLine(size_t count, const std::vector<std::string>& paths) {
    if (count == 0)
        return "No files chosen yet.";
    return plural(count, "file", "files") + " chosen: " + listed(count, paths);
}

std::string allChosenHeading(size_t count) {
    return "All " + plural(count, "file", "files") + " chosen";
}

std::string dropNote(const std::string& why) {
    return why.empty() ? "That drop held no files; the choice is as it was."
                       : "That drop could not be read (" + why + "); the choice is as it was.";
}

std::string dropUnreadNote(size_t count, const std::vector<std::string>& paths) {
    return plural(count, "file", "files") + " of that drop could not be read and " + (count == 1 ? "is" : "are") +
           " not chosen: " + listed(count, paths);
}

std::string replacedNote(size_t count, const std::vector<std::string>& paths) {
    return count == 1 ? "1 file takes the place of the one chosen before under its name: " + listed(count, paths)
                      : plural(count, "file", "files") + " take the places of those chosen before under their names: " +
                            listed(count, paths);
}

std::string busyNote() {
    return "A run is going on: the choice is kept as it is until it ends.";
}

std::string nothingConvertedYet() {
    return "Nothing converted yet.";
}

std::string progressLine(size_t done, size_t files, const std::string& current, bool cancelling) {
    std::string s = progressValue(done, files) + " files done";
    if (!current.empty())
        s += "; converting " + current + "\u2026";
    return cancelling ? s + " Cancelling after this file." : s;
}

std::string progressValue(size_t done, size_t files) {
    return grouped(done) + " of " + grouped(files);
}

std::string extensionProblem(const std::string& ext) {
    if (ext.empty() || ext == ".")
        return "Give an extension such as .srm: it cannot be empty.";
    const std::string body = ext[0] == '.' ? ext.substr(1) : ext;
    const std::string quoted = "The extension \"" + ext + "\"";
    if (typedLength(body) > 10)
        return quoted + " is too long: at most 10 letters or digits.";
    if (body.find_first_of("/\\") != std::string::npos)
        return quoted + " names a folder; give an extension such as .srm.";
    const bool plain = std::all_of(body.begin(), body.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
    return plain ? std::string() : quoted + " is refused: only the letters A to Z (a\u2013z), digits, \"_\" and \"-\" may follow the dot.";
}

std::string sizeText(uint64_t bytes) {
    if (bytes < 1000 * 1000)
        return plural(bytes, "byte", "bytes");
    // Tenths of a megabyte, the nearest, a half up; no ".0".
    const uint64_t tenths = bytes / 100000 + (bytes % 100000 >= 50000 ? 1 : 0);
    std::string s = grouped(tenths / 10);
    if (tenths % 10 != 0)
        s += "." + std::to_string(tenths % 10);
    return s + " MB";
}

std::string downloadLabel(const std::string& name, bool write, size_t count, uint64_t bytes) {
    const char* one = write ? "Retron 5 file" : "save";
    const std::string kind = count == 1 ? one : "zip of " + plural(count, one, write ? "Retron 5 files" : "saves");
    return "Download " + name + " (" + kind + ", " + sizeText(bytes) + ")";
}

std::string zipTooLarge() {
    return "Together these are too large for one zip (4 GB, or 65,535 files): download them one by one from "
           "the lines below.";
}

std::string downloadTooLarge(uint64_t bytes, uint64_t largest, bool several) {
    std::string s = "\u26a0 At " + sizeText(bytes) + " this download is larger than a browser can be relied on to save (about " +
                    sizeText(largest) + "): it may be cancelled.";
    return several ? s + " The files can be downloaded one by one from the lines below." : s;
}

std::string lineMark(Operation op, const Outcome& outcome) {
    if (outcome.failed())
        return outcome.kind == Kind::notAContainer || outcome.kind == Kind::tooShort ? "\u2717 not a container"
                                                                                      : failedMark();
    if (!outcome.ok())
        return leftMark();
    switch (op) {
    case Operation::write: return "\u2713 written";
    case Operation::read: return "\u2713 read";
    case Operation::headers: break;
    }
    return "\u2713 container";
}

std::string failedMark() {
    return "\u2717 failed";
}

std::string leftMark() {
    return "\u2013 left as it is";
}

std::string noteMark() {
    return "\u2139 note";
}

}  // namespace quorvane

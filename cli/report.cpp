#include "report.h"

#include <cerrno>
#include <cstdio>

#include <algorithm>

namespace qcli {

std::string line(const std::string& sentence) {
    return std::string(kProgram) + ": " + quorvane::printable(sentence) + "\n";
}

std::string message(const std::string& name, const std::string& text) {
    return line(name + ": " + text);
}

Report failure(const std::string& name, const std::string& text) {
    Report r;
    r.failed = true;
    r.err = message(name, text);
    return r;
}

Report told(const quorvane::Outcome& o, bool quiet) {
    Report r;
    if (o.ok())
        r.note = line(o.sentence);
    else
        r.err = line(o.sentence);
    r.failed = o.failed();
    // Left as it was (already a container) is no failure.
    if (quiet) {
        if (!r.failed)
            r.err.clear();
        return r;
    }
    for (const std::string* remark : {&o.sizeNote, &o.hint, &o.layoutNote, &o.note})
        if (!remark->empty())
            r.err = line(*remark) + r.err;
    return r;
}

std::vector<Report> toldAll(const std::vector<quorvane::Outcome>& outcomes, bool quiet) {
    std::vector<Report> out;
    out.reserve(outcomes.size());
    for (const quorvane::Outcome& o : outcomes)
        out.push_back(told(o, quiet));
    return out;
}

size_t reportRemarks(Reporter& reporter, const quorvane::Gathered& gathered) {
    size_t failures = 0;
    for (const quorvane::GatherRemark& remark : gathered.remarks) {
        Report r;
        r.failed = remark.level == quorvane::GatherRemark::Level::failure;
        (remark.level == quorvane::GatherRemark::Level::note ? r.note : r.err) = line(remark.sentence);
        reporter.print(r);
        failures += r.failed;
    }
    return failures;
}

Reporter::Reporter(bool verbose) : verbose(verbose), terminal(quorvane::terminalOf(stderr)) {}

Reporter::~Reporter() {
    endProgress();
}

void Reporter::clearLine() {
    if (showing) {
        if (terminal == quorvane::Terminal::escapes)
            std::fputs("\r\033[K", stderr);
        else
            std::fprintf(stderr, "\r%*s\r", static_cast<int>(shown), "");
        showing = false;
    }
}

namespace {
int outputError = 0;
}

int standardOutputError() {
    return outputError;
}

void Reporter::print(const Report& report) {
    // A note withheld for lack of verbose does not count, so such a report leaves the progress
    // line standing.
    const bool any = !report.out.empty() || !report.err.empty() || (verbose && !report.note.empty());
    if (!any)
        return;
    clearLine();
    if (!report.out.empty()) {
        // stdout and stderr often share a terminal; keep them in order there
        const bool written = std::fwrite(report.out.data(), 1, report.out.size(), stdout) == report.out.size();
        // The flush stands first in the test so that it runs even after a short write. EIO
        // replaces a zero errno, since 0 means no failure.
        if ((std::fflush(stdout) != 0 || !written) && outputError == 0)
            outputError = errno != 0 ? errno : EIO;
    }
    if (verbose && !report.note.empty())
        std::fwrite(report.note.data(), 1, report.note.size(), stderr);
    if (!report.err.empty())
        std::fwrite(report.err.data(), 1, report.err.size(), stderr);
}

void Reporter::progress(size_t done, size_t total, size_t failed) {
    std::string text = std::to_string(done) + "/" + std::to_string(total) + " done";
    if (failed > 0)
        text += ", " + std::to_string(failed) + " failed";
    // A console without escapes only goes back: a shorter line is padded.
    const size_t width = text.size();
    // After "100/100 done" (12 columns), "1/5 done" (8) gets 4 spaces to cover the old tail.
    if (terminal != quorvane::Terminal::escapes && width < shown)
        text.append(shown - width, ' ');
    std::fprintf(stderr, "\r%s%s", terminal == quorvane::Terminal::escapes ? "\033[K" : "", text.c_str());
    std::fflush(stderr);
    shown = std::max(shown, width);
    showing = true;
}

void Reporter::endProgress() {
    clearLine();
    std::fflush(stderr);
}

}  // namespace qcli

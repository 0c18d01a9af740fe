// Which of its two files a read of a save takes: the one rule, for the
// layer's reads and inspection and for cRetronData alike.
#pragma once

#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "Outcomes.h"
#include "OwnedFile.h"
#include "PlainFile.h"
#include "Platform.h"
#include "Result.h"
#include "RetronCore.h"
#include "RetronFormat.h"
#include "Sinks.h"

namespace quorvane {

// Decodes the save `container` into sink. `workFile` (its NAME.sav) is
// decoded instead when it is what an interrupted conversion of this save
// left: a file of its own, not a link, that decodes, beside no save or beside
// the very plain bytes it wraps. A container of other data there is somebody
// else's. *fromWorkFile, when given, tells which was read. Statuses as
// cRetronData::read; memory running out throws std::bad_alloc.
Result decodeSave(const std::string& container, const std::string& workFile, retron::Sink& sink,
                          retron::HeaderSeen* seen, bool* fromWorkFile = nullptr);

// The file a read of NAME decodes. NAME.sav is taken when it is what an
// interrupted conversion of this save left: it decodes, and NAME is gone or
// is the very save it wraps. A container of other data under that name is
// somebody's file, not ours to hand out for NAME.
class SaveReader {
public:
    explicit SaveReader(const Names& names) : names_(names) {}
    SaveReader(const SaveReader&) = delete;
    SaveReader& operator=(const SaveReader&) = delete;

    // Finds what is to be read; a container that cannot be opened fails here,
    // before anything is written anywhere.
    Result open() {
        FILE* opened = nullptr;
        const int error = platform::openForReading(names_.workFile, &opened);
        work_.reset(opened);
        // A conversion never builds its work file through a link.
        if (error == 0 && (!platform::stillNames(names_.workFile, work_.get()) || !workFileMayWin()))
            work_.reset();
        if (work_ != nullptr)
            return {};
        // Out of descriptors or memory, which of the two to read is not
        // known: neither is read.
        if (error == EMFILE || error == ENFILE || error == ENOMEM)
            unchecked_ = error;
        if (unchecked_ != 0 && unchecked_ != ENOENT)
            return openFailure(Role::container, unchecked_);
        return openContainer();
    }

    // Decodes into sink: the work file when it reads through, else NAME.
    Result decodeInto(retron::Sink& sink, retron::HeaderSeen* seen) {
        if (work_ != nullptr) {
            // Beside the save, the work file must give its very bytes: a
            // CRC-32 is easily matched by other bytes.
            FILE* saveOpened = nullptr;
            std::unique_ptr<CheckedSink> checked;
            int unopened = 0;
            if (saveThere_ && (unopened = platform::openForReading(names_.container, &saveOpened)) == 0)
                checked.reset(new (std::nothrow) CheckedSink(sink, saveOpened));
            OwnedFile save(saveOpened);
            retron::HeaderSeen workSeen;
            // A save that cannot be opened (too many open files, say) is not
            // one that changed: the read fails as the opening did.
            const bool unknown = saveThere_ && unopened != 0 && unopened != ENOENT;
            Result r = unknown ? openFailure(Role::container, unopened)
                       : saveThere_ && checked == nullptr
                           ? failure(RETRON_ERR_FILE, Role::workFile, Fault::changed)
                           : ofDecode(retron::decodeStream(
                                 work_.get(), checked ? static_cast<retron::Sink&>(*checked) : sink, &workSeen));
            if (r.ok() && checked != nullptr && !checked->same())
                r = failure(RETRON_ERR_FILE, Role::workFile, Fault::changed);
            save.reset();
            work_.reset();
            if (r.ok() || r.file == Role::output || unknown) {
                fromWorkFile_ = r.ok();
                *seen = workSeen;
                return r;
            }
            sink.reset();
            const Result opened = openContainer();
            if (!opened.ok())
                return opened;
        }
        return ofDecode(retron::decodeDescriptor(container_.get(), sink, seen));
    }

    bool fromWorkFile() const { return fromWorkFile_; }

private:
    // By its descriptor: no stream to make and close, which the C library
    // does under one lock over every stream of the program.
    Result openContainer() {
        int opened = -1;
        const int error = platform::openForReading(names_.container, &opened);
        container_.reset(opened);
        if (error != 0)
            return openFailure(Role::container, error);
        return {};
    }

    // As far as its header tells: the decode itself says the rest.
    bool workFileMayWin() {
        uint8_t raw[retron::kHeaderSize];
        const bool whole = std::fread(raw, 1, sizeof raw, work_.get()) == sizeof raw;
        std::rewind(work_.get());
        if (!whole)
            return false;
        const t_retronDataHdr header = retron::decodeHeader(raw);
        if (header.magic != retron::kMagic)
            return false;
        platform::FileInfo info;
        saveThere_ = platform::fileInfo(names_.container, true, &info) != ENOENT;
        return !saveThere_ || holdsPlainOf(names_.container, header, &unchecked_);
    }

    const Names& names_;
    OwnedFile work_;
    OwnedDescriptor container_;
    bool saveThere_ = false;  // beside the work file
    int unchecked_ = 0;       // why the save could not be set beside it
    bool fromWorkFile_ = false;
};

}  // namespace quorvane

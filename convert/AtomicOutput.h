// A file made complete or not at all: the bytes go to a temporary beside
// it, which then takes its name in one step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "OwnedFile.h"
#include "Platform.h"
#include "Result.h"
#include "RetronCore.h"

namespace quorvane {

// Writes data to `dest`: a regular or absent name is replaced atomically
// through a temporary beside it (links followed, the link stays); a device
// or FIFO with a reader takes the bytes directly. A destination its owner
// protected is refused. With keepMetadata a replaced file keeps its
// permissions and attributes; without, it gets a new file's. Role output.
Result exportBytes(const std::string& dest, const uint8_t* data, size_t size, bool keepMetadata);

// The same, with the bytes written by `produce` into the stream it is handed
// (the temporary, a regular file). Its failure is the export's, and nothing
// is written to `dest` then.
using Producer = std::function<Result(FILE* out)>;
Result exportFrom(const std::string& dest, const Producer& produce, bool keepMetadata);

// Where a temporary's bytes go, a piece at a time: straight to its
// descriptor, or to its stream where the file system makes no unnamed file.
class TemporarySink : public retron::Sink {
public:
    // Hands what is still held to the system: 0, or why it could not.
    virtual int finish() = 0;
    // How large the file is now, as the system has it.
    virtual int size(uint64_t* bytes) = 0;

protected:
    ~TemporarySink() = default;
};
using SinkProducer = std::function<Result(TemporarySink& out)>;

// exportFrom in two steps, so that many exports can share their syncs.
class AtomicOutput {
public:
    AtomicOutput() = default;
    ~AtomicOutput();  // an export not put in place leaves nothing behind
    AtomicOutput(const AtomicOutput&) = delete;
    AtomicOutput& operator=(const AtomicOutput&) = delete;
    // The one moved from holds no temporary: destroying it does nothing.
    AtomicOutput(AtomicOutput&& other) noexcept;
    AtomicOutput& operator=(AtomicOutput&& other) noexcept;

    // Writes the temporary beside `dest`. With Durable::later its bytes are
    // only handed to the system: its file system must be synced before place.
    Result prepare(const std::string& dest, const Producer& produce, platform::Durable durable);
    // The same through a sink; where it can, the temporary is kept by its
    // descriptor alone from the start, as park leaves it.
    Result prepare(const std::string& dest, const SinkProducer& produce, platform::Durable durable);
    // Puts the temporary in place of `dest`. With Durable::later a new
    // output's name reaches the disk with the next sync of its file system.
    // With onlyNew, anything at `dest` (a link included) is left as it is
    // and the export fails with Fault::exists. Without followOthersLinks, a
    // link at `dest` that is not this user's is left as it is and the
    // export fails with Fault::linkThere.
    Result place(bool keepMetadata, platform::Durable durable, bool onlyNew = false, bool followOthersLinks = true);

    // Keeps the temporary open by its descriptor alone while it waits for a
    // shared sync (see platform::park).
    Result park();
    // Puts the temporary's bytes on the disk, for when a shared sync failed.
    Result sync();
    int descriptor() const { return file_ != nullptr ? platform::descriptorOf(file_.get()) : parked_; }

private:
    void drop() noexcept;

    std::string dest_;
    std::string tmp_;
    OwnedFile file_;
    int parked_ = -1;
};

// The export's temporaries beside its output: the prefix, ten letters or
// digits, the suffix.
constexpr char kTemporaryPrefix[] = ".quorvane-";
constexpr char kTemporarySuffix[] = ".tmp";
// A new temporary's name in the folder `dir`, unlike any other of this run.
std::string temporaryNameIn(const std::string& dir);
// Makes a new empty temporary in `dir`, open for reading and writing (*f),
// under a name no file had (*name); the creation's error otherwise.
int createTemporaryIn(const std::string& dir, std::string* name, FILE** f);

}  // namespace quorvane

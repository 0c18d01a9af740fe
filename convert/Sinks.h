// The sinks and sources the layer decodes into and encodes from, beyond
// the codec's own: into memory, cut or padded to a size, held for a layout,
// compared with a file.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "Conversion.h"
#include "Guarded.h"
#include "Layout.h"
#include "RetronCore.h"
#include "RetronFormat.h"

namespace quorvane {

// Collects decoded bytes straight into the vector handed back, grown as they
// come: a damaged header may announce far more than the data gives.
class VectorSink : public retron::Sink {
public:
    explicit VectorSink(std::vector<uint8_t>& bytes) : bytes(bytes) {}
    bool begin(size_t n) override {
        const bool held = guarded([] { return false; }, [&] {
            bytes.resize(std::min(n, kFirstRoom) + 1);  // never an empty vector: its data() may be null
            return true;
        });
        if (!held)
            return false;
        wanted = n;
        used = 0;
        return true;
    }
    // std::bad_alloc, when there is no room for more, goes to the caller.
    uint8_t* room(size_t* n) override {
        size_t held = bytes.size() - 1;
        if (used == held && used < wanted) {
            held = std::min(wanted, held * 2);
            bytes.resize(held + 1);
        }
        *n = held - used;
        return bytes.data() + used;
    }
    int filled(size_t n) override {
        used += n;
        return 0;
    }
    void reset() override { std::vector<uint8_t>().swap(bytes); }
    void finish() {
        if (!bytes.empty())
            bytes.resize(wanted);
    }

private:
    static constexpr size_t kFirstRoom = size_t{1} << 20;
    std::vector<uint8_t>& bytes;
    size_t wanted = 0;
    size_t used = 0;
};

// Passes on the first size.bytes decoded bytes, looks at those past them,
// and pads with the fill where fewer came.
class SizedSink final : public retron::Sink {
public:
    SizedSink(retron::Sink& inner, const PlainSize& size) : inner_(inner), size_(size) {}
    bool begin(size_t) override {
        passed_ = 0;
        cutOther_ = false;
        return inner_.begin(size_.bytes);
    }
    uint8_t* room(size_t* n) override {
        if (passed_ < size_.bytes) {
            uint8_t* at = inner_.room(n);
            *n = std::min<size_t>(*n, size_.bytes - passed_);
            return at;
        }
        *n = sizeof cut_;
        return cut_;
    }
    int filled(size_t n) override {
        if (passed_ < size_.bytes) {
            passed_ += n;
            return inner_.filled(n);
        }
        cutOther_ = cutOther_ || std::any_of(cut_, cut_ + n, [this](uint8_t b) { return b != size_.fill; });
        return 0;
    }
    void reset() override {
        passed_ = 0;
        cutOther_ = false;
        inner_.reset();
    }
    // After a decode that worked: the fill up to the size.
    int pad() {
        while (passed_ < size_.bytes) {
            size_t n = 0;
            uint8_t* at = inner_.room(&n);
            n = std::min<size_t>(n, size_.bytes - passed_);
            std::memset(at, size_.fill, n);
            passed_ += n;
            if (const int error = inner_.filled(n))
                return error;
        }
        return 0;
    }
    bool cutOther() const { return cutOther_; }

private:
    retron::Sink& inner_;
    PlainSize size_;
    size_t passed_ = 0;
    bool cutOther_ = false;
    uint8_t cut_[1 << 16];
};

// Keeps the first bytes decoded, so as to see what the plain data starts with.
class PeekSink final : public retron::Sink {
public:
    bool begin(size_t) override {
        got_ = 0;
        return true;
    }
    uint8_t* room(size_t* n) override {
        *n = sizeof piece_;
        return piece_;
    }
    int filled(size_t n) override {
        const size_t take = std::min(n, sizeof first_ - got_);
        std::memcpy(first_ + got_, piece_, take);
        got_ += take;
        return 0;
    }
    void reset() override { got_ = 0; }
    // Whether it starts with a header a reader would take.
    bool startsWithContainer() const {
        if (got_ < sizeof first_)
            return false;
        const t_retronDataHdr h = retron::decodeHeader(first_);
        return h.magic == retron::kMagic && h.version <= retron::kVersion;
    }

private:
    uint8_t first_[retron::kHeaderSize] = {};
    size_t got_ = 0;
    uint8_t piece_[1 << 16];
};

// Passes decoded bytes on and holds them up against those of a file.
class CheckedSink final : public retron::Sink {
public:
    CheckedSink(retron::Sink& inner, FILE* f) : inner_(inner), f_(f) {}
    bool begin(size_t n) override {
        same_ = true;
        return inner_.begin(n);
    }
    uint8_t* room(size_t* n) override { return at_ = inner_.room(n); }
    int filled(size_t n) override {
        for (size_t done = 0; same_ && done < n;) {
            const size_t piece = std::min(n - done, sizeof theirs_);
            same_ = std::fread(theirs_, 1, piece, f_) == piece && std::memcmp(at_ + done, theirs_, piece) == 0;
            done += piece;
        }
        return inner_.filled(n);
    }
    void reset() override { inner_.reset(); }
    // After a decode that worked: whether the file held those bytes and no more.
    bool same() { return same_ && std::fgetc(f_) == EOF && !std::ferror(f_); }

private:
    retron::Sink& inner_;
    FILE* f_;
    uint8_t* at_ = nullptr;
    bool same_ = true;
    uint8_t theirs_[1 << 16];
};

// N bytes of one value, a piece at a time.
class FillSource final : public retron::Source {
public:
    FillSource(uint8_t fill, uint64_t count) : left_(count) { std::memset(piece_, fill, sizeof piece_); }
    const uint8_t* next(size_t* n, int*) override {
        *n = static_cast<size_t>(std::min<uint64_t>(left_, sizeof piece_));
        left_ -= *n;
        return piece_;
    }

private:
    uint64_t left_;
    uint8_t piece_[1 << 16];
};

// Holds the payload in memory where a layout is to be applied to it, and
// passes it on to `inner` where not, then keeping a copy of a payload of a
// console buffer's size, so as to tell what it is. A payload too large for
// the layout named is only checked, not kept: the layout refuses it.
class LayoutSink final : public retron::Sink {
public:
    LayoutSink(retron::Sink& inner, System system) : inner_(inner), system_(system) {}
    bool begin(size_t total) override {
        total_ = total;
        got_ = 0;
        const bool named = system_ == System::gba || system_ == System::genesis;
        holding_ = total <= kLargestLaidOut && layoutApplies(system_, total);
        checking_ = !holding_ && named;
        copying_ = !holding_ && !checking_ && (total == kGbaBufferSize || total == kGenesisBufferSize);
        if (holding_ || copying_) {
            const bool held = guarded([] { return false; }, [&] {
                held_.resize(total + 1);  // never empty: its data() may be null
                return true;
            });
            if (!held)
                return false;
        }
        return holding_ || checking_ || inner_.begin(total);
    }
    uint8_t* room(size_t* n) override {
        if (holding_) {
            *n = total_ - got_;
            return held_.data() + got_;
        }
        if (checking_) {
            *n = sizeof piece_;
            return piece_;
        }
        last_ = inner_.room(n);
        return last_;
    }
    int filled(size_t n) override {
        if (copying_)
            std::memcpy(held_.data() + got_, last_, std::min(n, total_ - got_));
        got_ += n;
        return holding_ || checking_ ? 0 : inner_.filled(n);
    }
    void reset() override {
        got_ = 0;
        if (!holding_ && !checking_)
            inner_.reset();
    }

    // After a decode that worked: whether the layout is to be applied to
    // what was held (or refused for what was only checked).
    bool laysOut() const { return holding_ || checking_; }
    // The payload's bytes, where kept: nullptr for one only checked, which
    // the layout refuses by its size alone.
    const uint8_t* bytes() const { return holding_ || copying_ ? held_.data() : nullptr; }
    size_t size() const { return total_; }

private:
    retron::Sink& inner_;
    System system_;
    bool holding_ = false;
    bool checking_ = false;
    bool copying_ = false;
    size_t total_ = 0;
    size_t got_ = 0;
    uint8_t* last_ = nullptr;
    std::vector<uint8_t> held_;
    uint8_t piece_[1 << 12];
};

// Holds what it is given against the bytes of a file: whether the file holds
// exactly these.
class CompareSink final : public retron::Sink {
public:
    explicit CompareSink(FILE* file) : file_(file) {}
    bool begin(size_t) override {
        std::rewind(file_);
        same_ = true;
        return true;
    }
    uint8_t* room(size_t* n) override {
        *n = sizeof piece_;
        return piece_;
    }
    int filled(size_t n) override {
        if (same_)
            same_ = std::fread(there_, 1, n, file_) == n && std::memcmp(there_, piece_, n) == 0;
        return 0;
    }
    void reset() override { same_ = false; }
    // After the last piece.
    bool same() { return same_ && std::fgetc(file_) == EOF && !std::ferror(file_); }

private:
    FILE* file_;
    bool same_ = false;
    uint8_t piece_[1 << 16];
    uint8_t there_[1 << 16];
};

// Hands `bytes` to `sink` as a decoder would; 0, or why it could not keep them.
inline int pour(retron::Sink& sink, const std::vector<uint8_t>& bytes) {
    if (!sink.begin(bytes.size()))
        return ENOMEM;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t n = 0;
        uint8_t* room = sink.room(&n);
        n = std::min(n, bytes.size() - at);
        if (n == 0)
            return ENOSPC;
        std::memcpy(room, bytes.data() + at, n);
        if (const int error = sink.filled(n))
            return error;
        at += n;
    }
    return 0;
}

}  // namespace quorvane

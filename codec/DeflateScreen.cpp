#include "DeflateScreen.h"

#include <cstring>

namespace retron {

namespace {

// Bits of the stream, least significant first. Past the end it reads zeros
// and remembers how many such bytes it took in (they lie at the top of the
// buffer).
class BitReader {
public:
    BitReader(const uint8_t* data, size_t size) : at_(data), end_(data + size) {}

    // At least 56 bits in the buffer afterwards: enough for a literal/length
    // code, its extra bits, a distance code and its extra bits.
    void refill() {
        if (end_ - at_ >= 8) {
            uint64_t word;
            std::memcpy(&word, at_, sizeof word);  // little-endian machines only, as the codec
            buf_ |= word << have_;
            at_ += (63 - have_) >> 3;
            have_ |= 56;
            return;
        }
        while (have_ <= 56) {
            if (at_ < end_)
                buf_ |= static_cast<uint64_t>(*at_++) << have_;
            else
                ++past_;
            have_ += 8;
        }
    }
    uint32_t peek(unsigned n) const { return static_cast<uint32_t>(buf_ & ((uint64_t{1} << n) - 1)); }
    void drop(unsigned n) {
        buf_ >>= n;
        have_ -= n;
    }
    uint32_t take(unsigned n) {
        if (have_ < n)
            refill();
        const uint32_t v = peek(n);
        drop(n);
        return v;
    }
    // Whether a bit that was taken lay beyond the end.
    bool overrun() const { return past_ * 8 > have_; }

    // For a stored block: to the next byte, then n whole bytes on.
    bool skipBytes(size_t n) {
        drop(have_ % 8);
        if (past_ > 0)
            return false;
        at_ -= have_ / 8;
        buf_ = 0;
        have_ = 0;
        if (static_cast<size_t>(end_ - at_) < n)
            return false;
        at_ += n;
        return true;
    }

private:
    const uint8_t* at_;
    const uint8_t* end_;
    uint64_t buf_ = 0;
    unsigned have_ = 0;
    size_t past_ = 0;
};

constexpr unsigned kMaxBits = 15;
constexpr unsigned kFastBits = 10;

// What a symbol is, for the walk: its code's length, its extra bits, and
// whether it is a literal, the end of the block, a length or distance, or
// one that zlib refuses.
enum Kind : uint16_t { kLiteral = 0, kEnd = 1, kMatch = 2, kRefused = 3 };
constexpr uint16_t entry(unsigned length, unsigned extra, Kind kind) {
    return static_cast<uint16_t>(length | extra << 4 | static_cast<unsigned>(kind) << 9);
}
constexpr unsigned lengthOf(uint16_t e) { return e & 15u; }
constexpr unsigned extraOf(uint16_t e) { return (e >> 4) & 31u; }
constexpr Kind kindOf(uint16_t e) { return static_cast<Kind>(e >> 9); }

constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

enum class Alphabet { literals, distances, lengths };

// What symbol s of an alphabet is, its code `length` bits long.
uint16_t describeSymbol(Alphabet a, unsigned s, unsigned length) {
    if (a == Alphabet::literals) {
        if (s < 256)
            return entry(length, 0, kLiteral);
        if (s == 256)
            return entry(length, 0, kEnd);
        return s <= 285 ? entry(length, kLengthExtra[s - 257], kMatch) : entry(length, 0, kRefused);
    }
    if (a == Alphabet::distances)
        return s <= 29 ? entry(length, kDistanceExtra[s], kMatch) : entry(length, 0, kRefused);
    return entry(length, 0, kLiteral);  // a code length: the symbol itself is wanted
}

// A canonical Huffman code: a table for codes of up to kFastBits, counts
// and symbols for the longer ones.
class Code {
public:
    // False unless the lengths fill the code space exactly: zlib refuses
    // most codes that do not, and libdeflate takes some of them.
    bool build(const uint8_t* lengths, unsigned n, Alphabet alphabet) {
        uint16_t offsets[kMaxBits + 2] = {};
        std::memset(count_, 0, sizeof count_);
        for (unsigned s = 0; s < n; ++s)
            ++count_[lengths[s]];
        count_[0] = 0;
        int left = 1;
        for (unsigned len = 1; len <= kMaxBits; ++len) {
            left = left * 2 - count_[len];
            if (left < 0)
                return false;
        }
        if (left != 0)
            return false;
        for (unsigned len = 1; len <= kMaxBits; ++len)
            offsets[len + 1] = static_cast<uint16_t>(offsets[len] + count_[len]);
        for (unsigned s = 0; s < n; ++s)
            if (lengths[s] != 0)
                symbols_[offsets[lengths[s]]++] = static_cast<uint16_t>(s);
        alphabet_ = alphabet;

        std::memset(fast_, 0, sizeof fast_);
        uint32_t code = 0;
        unsigned index = 0;
        for (unsigned len = 1; len <= kFastBits; ++len) {
            for (unsigned k = 0; k < count_[len]; ++k, ++code, ++index) {
                uint32_t reversed = 0;
                for (unsigned b = 0; b < len; ++b)
                    reversed |= ((code >> b) & 1u) << (len - 1 - b);
                const uint16_t e = describeSymbol(alphabet, symbols_[index], len);
                for (uint32_t i = reversed; i < (1u << kFastBits); i += 1u << len) {
                    fast_[i] = e;
                    fastSymbol_[i] = symbols_[index];
                }
            }
            code <<= 1;
        }
        return true;
    }

    // The entry of the next symbol; its code is left in the buffer. *symbol
    // is set too when asked for.
    uint16_t look(const BitReader& in, unsigned* symbol = nullptr) const {
        const uint32_t bits = in.peek(kMaxBits);
        const uint32_t low = bits & ((1u << kFastBits) - 1);
        if (fast_[low] != 0) {
            if (symbol != nullptr)
                *symbol = fastSymbol_[low];
            return fast_[low];
        }
        // The codes run from the first bit read to the last.
        uint32_t code = 0;
        uint32_t first = 0;
        uint32_t index = 0;
        for (unsigned len = 1; len <= kMaxBits; ++len) {
            code |= (bits >> (len - 1)) & 1u;
            if (code - first < count_[len]) {
                const unsigned s = symbols_[index + code - first];
                if (symbol != nullptr)
                    *symbol = s;
                return describeSymbol(alphabet_, s, len);
            }
            index += count_[len];
            first = (first + count_[len]) << 1;
            code <<= 1;
        }
        return entry(1, 0, kRefused);  // a complete code never gets here
    }

private:
    uint16_t fast_[1u << kFastBits];
    uint16_t fastSymbol_[1u << kFastBits];
    uint16_t count_[kMaxBits + 1];
    uint16_t symbols_[288];
    Alphabet alphabet_ = Alphabet::literals;
};

struct FixedCodes {
    Code literals;
    Code distances;
    FixedCodes() {
        uint8_t lengths[288];
        std::memset(lengths, 8, 144);
        std::memset(lengths + 144, 9, 112);
        std::memset(lengths + 256, 7, 24);
        std::memset(lengths + 280, 8, 8);
        literals.build(lengths, 288, Alphabet::literals);
        std::memset(lengths, 5, 32);
        distances.build(lengths, 32, Alphabet::distances);
    }
};

// The symbols of one block up to its end; true where zlib would stop.
inline bool walkSymbols(BitReader& in, const Code& literals, const Code& distances) {
    for (;;) {
        in.refill();
        if (in.overrun())
            return true;
        uint16_t e = literals.look(in);
        in.drop(lengthOf(e));
        if (kindOf(e) == kLiteral) {
            // Room for two more literals without a refill.
            e = literals.look(in);
            if (kindOf(e) == kLiteral) {
                in.drop(lengthOf(e));
                e = literals.look(in);
                if (kindOf(e) == kLiteral) {
                    in.drop(lengthOf(e));
                    continue;
                }
            }
            in.refill();
            e = literals.look(in);
            in.drop(lengthOf(e));
            if (kindOf(e) == kLiteral)
                continue;
        }
        if (kindOf(e) == kEnd)
            return in.overrun();
        if (kindOf(e) == kRefused || in.overrun())
            return true;
        in.drop(extraOf(e));
        const uint16_t d = distances.look(in);
        if (kindOf(d) == kRefused)
            return true;
        in.drop(lengthOf(d) + extraOf(d));
    }
}

// The same on a copy of the reader that can stay in registers.
bool refusedSymbols(BitReader& reader, const Code& literals, const Code& distances) {
    BitReader in = reader;
    const bool refused = walkSymbols(in, literals, distances);
    reader = in;
    return refused;
}

bool refusedDynamic(BitReader& in, Code& literals, Code& distances) {
    static constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    const unsigned nlen = in.take(5) + 257;
    const unsigned ndist = in.take(5) + 1;
    const unsigned ncode = in.take(4) + 4;
    if (nlen > 286 || ndist > 30)
        return true;
    uint8_t lengths[286 + 30] = {};
    for (unsigned i = 0; i < ncode; ++i)
        lengths[kOrder[i]] = static_cast<uint8_t>(in.take(3));
    Code precode;
    if (!precode.build(lengths, 19, Alphabet::lengths))
        return true;
    std::memset(lengths, 0, 19);
    for (unsigned i = 0; i < nlen + ndist;) {
        in.refill();
        unsigned symbol = 0;
        in.drop(lengthOf(precode.look(in, &symbol)));
        if (in.overrun())
            return true;
        if (symbol < 16) {
            lengths[i++] = static_cast<uint8_t>(symbol);
            continue;
        }
        uint8_t value = 0;
        unsigned repeat;
        if (symbol == 16) {
            if (i == 0)
                return true;
            value = lengths[i - 1];
            repeat = 3 + in.take(2);
        } else {
            repeat = symbol == 17 ? 3 + in.take(3) : 11 + in.take(7);
        }
        if (i + repeat > nlen + ndist)
            return true;
        std::memset(lengths + i, value, repeat);
        i += repeat;
    }
    if (lengths[256] == 0 || !literals.build(lengths, nlen, Alphabet::literals) ||
        !distances.build(lengths + nlen, ndist, Alphabet::distances))
        return true;
    return refusedSymbols(in, literals, distances);
}

}  // namespace

bool zlibMayRefuse(const uint8_t* stream, size_t size) {
    if (size < 2)
        return true;
    static const FixedCodes fixed;
    BitReader in(stream + 2, size - 2);
    Code literals;
    Code distances;
    for (bool last = false; !last;) {
        last = in.take(1) != 0;
        const unsigned type = in.take(2);
        bool refused = true;
        if (type == 0) {
            // LEN and its complement from the next whole byte, then LEN bytes.
            if (!in.skipBytes(0))
                return true;
            const uint32_t len = in.take(16);
            const uint32_t nlen = in.take(16);
            if (len != (~nlen & 0xFFFFu) || !in.skipBytes(len))
                return true;
            refused = false;
        } else if (type == 1) {
            refused = refusedSymbols(in, fixed.literals, fixed.distances);
        } else if (type == 2) {
            refused = refusedDynamic(in, literals, distances);
        }
        if (refused || in.overrun())
            return true;
    }
    return false;
}

}  // namespace retron

// Random payloads, sizes and items for every shipped PGN (and the edge-case
// messages): decoding and encoding must stay inside their buffers (the
// sanitizer build checks every access), report failures as failures and
// never give a size beyond the buffer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cmath>
#include <limits>
#include <random>

#include "CodecTestSupport.h"

using namespace codectest;

namespace {

struct Fuzzer {
    std::mt19937 rng;
    explicit Fuzzer(uint32_t seed) : rng(seed) {}

    uint32_t below(uint32_t n) { return n ? uint32_t(rng() % n) : 0; }

    QString randomText()
    {
        static const char* pieces[] = {"A", "z", " ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x9A\xA2", "\n", "0"};
        QString s;
        const uint32_t n = below(4) == 0 ? 200 + below(100) : below(40);
        for (uint32_t i = 0; i < n; ++i)
            s += QString::fromUtf8(pieces[below(8)]);
        return s;
    }

    void mutate(sDispValue& v)
    {
        static const double specials[] = {std::numeric_limits<double>::quiet_NaN(),
                                          std::numeric_limits<double>::infinity(),
                                          -std::numeric_limits<double>::infinity(),
                                          1e300,
                                          -1e300,
                                          -1,
                                          0,
                                          0.5,
                                          4294967296.0,
                                          -2147483649.0};
        switch (below(8)) {
        case 0:
            v.type = N2kType::Double;
            v.value.d = specials[below(10)];
            break;
        case 1:
            v.type = N2kType::Integer;
            v.value.i = int32_t(rng());
            break;
        case 2:
            v.type = N2kType::UnsignedLongLongInt;
            v.value.ulli = (uint64_t(rng()) << 32) | rng();
            break;
        case 3:
            v.type = N2kType::String;
            v.valueStr = randomText();
            break;
        case 4:
            v.type = N2kType::Opaque;
            v.valueAr = randomText().toUtf8();
            break;
        case 5:
            v.valid = false;
            break;
        case 6:
            v.unitType = PhysicalUnit::UNIT(below(70));
            break;
        default:
            break; // kept as decoded
        }
    }
};

void fuzzDatabase(N2kXmlParser* db, Fuzzer& f, int rounds, std::chrono::steady_clock::time_point deadline,
                  int* runs)
{
    N2kXmlCodec codec;
    std::vector<uint32_t> pgns;
    for (const sMessage& m : db->MessageList)
        pgns.push_back(m.identifier);
    for (int r = 0; r < rounds && std::chrono::steady_clock::now() < deadline; ++r) {
        for (uint32_t pgn : pgns) {
            const sMessage* m = db->findMessage(pgn);
            const uint32_t length = m->payload ? m->payload : 8;
            // A received payload of any size up to the largest fast packet,
            // alone on the heap so that any read beyond it is caught.
            const uint32_t size = f.below(4) == 0 ? length : f.below(224);
            std::vector<uint8_t> rx(size);
            const uint8_t fill = uint8_t(f.below(3) == 0 ? 0xFF : 0);
            for (uint8_t& b : rx)
                b = f.below(4) == 0 ? fill : uint8_t(f.rng());
            const bool allVar = f.below(2);
            QList<sDispValue> out =
                codec.decode(db, 255, pgn, rx.data(), uint8_t(size), allVar, uint8_t(f.rng()), QStringLiteral("can1"));
            for (const sDispValue& v : out)
                ASSERT_TRUE(v.valid && !v.ignore) << pgn;

            // Those values, some changed, some repeated, some unknown.
            for (sDispValue& v : out)
                if (f.below(3) == 0)
                    f.mutate(v);
            if (!out.isEmpty() && f.below(4) == 0)
                out.append(out[int(f.below(uint32_t(out.size())))]);
            if (f.below(8) == 0)
                out.append(item("NoSuchField", 1));
            const int before = out.size();
            uint8_t sizeMax = uint8_t(f.below(3) == 0 ? f.below(length + 1) : std::min<uint32_t>(length, 223));
            std::vector<uint8_t> tx(sizeMax ? sizeMax : 1);
            const sEncodeStatus st = codec.encode(db, 255, pgn, tx.data(), sizeMax, out, QStringLiteral("can1"));
            if (st.valid) {
                ASSERT_LE(st.size, sizeMax) << pgn;
                ASSERT_TRUE(st.errorText.isEmpty());
                // what we send decodes without complaint
                codec.decode(db, 255, pgn, tx.data(), st.size, true, 1, QStringLiteral("can1"));
            } else {
                ASSERT_EQ(st.size, 0) << pgn;
                ASSERT_FALSE(st.errorText.isEmpty()) << pgn;
            }
            // Selector items added while encoding are taken out again; only
            // 127250's heading reference may stay.
            ASSERT_LE(out.size(), before + (pgn == 127250 ? before : 0)) << pgn;
            ++*runs;
        }
    }
}

} // namespace

TEST(N2kCodecFuzz, RandomPayloadsSizesAndItems)
{
    // CODEC_FUZZ_SEED repeats a run.
    const char* given = getenv("CODEC_FUZZ_SEED");
    const uint32_t seed = given ? uint32_t(strtoul(given, nullptr, 10)) : uint32_t(std::random_device{}());
    std::cout << "seed " << seed << "\n";
    SCOPED_TRACE(seed);
    Fuzzer f(seed);
    // Bounded run time on a loaded machine; the rounds cover every PGN
    // several times when there is time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int runs = 0;
    fuzzDatabase(edgeCases(), f, 400, deadline, &runs);
    fuzzDatabase(shipped(), f, 40, deadline, &runs);
    std::cout << runs << " decode/encode runs\n";
    EXPECT_GT(runs, 1000);
}

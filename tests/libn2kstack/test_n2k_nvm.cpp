// NVM words over 65408 to 65411 and the NVM file behind them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "libn2kstack/nvm_drivers/nvm_file.h"
#include "n2k_fresh_stack.h"
#include "n2k_test_frames.h"

using namespace n2ktest;

namespace {

constexpr uint8_t kA = 20, kB = 30, kPeer = 7;

// Manufacturer code 2046 and the marine industry group (4).
std::vector<uint8_t> nvmHead(uint8_t industryGroup = 4)
{
    // The code fills the low 11 bits and the group the top three: 2046 with group 4 is 0x87FE,
    // sent as FE 87. Group 2 gives 0x47FE.
    uint16_t head = uint16_t(2046 | (industryGroup << 13));
    return {uint8_t(head), uint8_t(head >> 8)};
}

// 65408 has no destination in its id, so each unit on the bus sees the request and the address in
// byte 2 decides who answers. Byte 3 picks a word of four bytes.
can_frame readRequest(uint8_t dest, uint8_t word, uint8_t industryGroup = 4)
{
    auto d = nvmHead(industryGroup);
    d.insert(d.end(), {dest, word, 0xFF, 0xFF, 0xFF, 0xFF});
    return makeFrame(frameId(65408, 6, kPeer), d);
}

can_frame writeRequest(uint8_t dest, uint8_t word, std::vector<uint8_t> value)
{
    auto d = nvmHead();
    d.insert(d.end(), {dest, word});
    d.insert(d.end(), value.begin(), value.end());
    return makeFrame(frameId(65409, 6, kPeer), d);
}

// Reads the file directly, so that a test sees what was stored and not what the stack reports. The
// path follows the current environment, and bytes past the end of the file stay 0.
std::vector<uint8_t> fileBytes(size_t offset, size_t n)
{
    char path[4096];
    nvm_file_path(path, sizeof(path));
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> out(n);
    f.seekg(std::streamoff(offset));
    f.read(reinterpret_cast<char*>(out.data()), std::streamsize(n));
    return out;
}

struct Units {
    TestBus bus;
    RawMember* peer = nullptr;
    int a = -1, b = -1;
    // The order of opening matters: a gets instance 0 and b instance 1, which gives them the first
    // and second page. Product code 42 is set on a for the reply check.
    Units()
    {
        peer = &bus.raw();
        a = bus.open(profile(2000, kA), Table::standard().finish());
        b = bus.open(profile(3000, kB), Table::standard().finish());
        bus.claimAll();
        nmea2000_set_productCode(a, 42);
        peer->drain();
        peer->inbox.clear();
    }
    void send(const can_frame& f)
    {
        peer->send(f);
        bus.settle();
    }
    // The inbox is not cleared between steps, so the counts add up within a test; an unchanged
    // count means no new reply.
    std::vector<can_frame> replies(uint32_t pgn, uint8_t from) { return framesOf(peer->inbox, pgn, from); }
};

std::vector<uint8_t> bytes(const can_frame& f, int from, int n) { return std::vector<uint8_t>(f.data + from, f.data + from + n); }

} // namespace

TEST(N2kNvm, FreshFileHoldsTheLetterPattern)
{
    Units u;
    char path[4096];
    ASSERT_TRUE(nvm_file_path(path, sizeof(path)));
    EXPECT_EQ(std::string(path), u.bus.dir() + "/conf/n2k_nvm.bin");
    // 9728 bytes are 32 pages of 304, one for each instance slot.
    EXPECT_EQ(std::filesystem::file_size(path), 9728u);
    auto all = fileBytes(0, 9728);
    for (size_t i = 0; i < all.size(); ++i)
        ASSERT_EQ(all[i], 'a' + i % 26) << i;

    u.send(readRequest(kA, 0));
    auto reply = u.replies(65410, kA);
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(bytes(reply[0], 0, 2), nvmHead());
    EXPECT_EQ(reply[0].data[2], 42) << "product code";
    EXPECT_EQ(reply[0].data[3], 0);
    EXPECT_EQ(bytes(reply[0], 4, 4), (std::vector<uint8_t>{'a', 'b', 'c', 'd'}));

    u.send(readRequest(kB, 0));
    reply = u.replies(65410, kB);
    ASSERT_EQ(reply.size(), 1u);
    // Page 1 starts at 304, and 304 % 26 is 18, so an untouched page begins with s, t, u, v.
    EXPECT_EQ(bytes(reply[0], 4, 4), fileBytes(304, 4)) << "instance 1 owns the second page";
    EXPECT_TRUE(u.replies(65410, kA).size() == 1) << "a request for another unit is not ours to answer";
}

TEST(N2kNvm, WriteWordsWithinThePage)
{
    Units u;
    // A page has 304 / 4 = 76 words, numbered 0 to 75. Word 75 covers bytes 300 to 303; word 76,
    // tried below, would be the first word of b's page, so it gets no reply and changes nothing.
    u.send(writeRequest(kA, 75, {1, 2, 3, 4}));
    auto reply = u.replies(65411, kA);
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0].data[3], 75);
    EXPECT_EQ(bytes(reply[0], 4, 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(fileBytes(300, 4), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(fileBytes(304, 4), (std::vector<uint8_t>{'s', 't', 'u', 'v'})) << "the next page is untouched";

    u.send(writeRequest(kA, 76, {9, 9, 9, 9}));
    EXPECT_EQ(u.replies(65411, kA).size(), 1u);
    EXPECT_EQ(fileBytes(304, 4), (std::vector<uint8_t>{'s', 't', 'u', 'v'}));
}

// A write names its destination: only that unit, or every unit for 255, changes its memory.
TEST(N2kNvm, WriteReachesOnlyItsDestination)
{
    Units u;
    u.send(writeRequest(kB, 0, {5, 6, 7, 8}));
    EXPECT_TRUE(u.replies(65411, kA).empty());
    EXPECT_EQ(u.replies(65411, kB).size(), 1u);
    EXPECT_EQ(fileBytes(0, 4), (std::vector<uint8_t>{'a', 'b', 'c', 'd'}));
    EXPECT_EQ(fileBytes(304, 4), (std::vector<uint8_t>{5, 6, 7, 8}));
    // Destination 255 writes word 1 in both pages, at 4 and at 304 + 4 = 308.
    u.send(writeRequest(255, 1, {0xA, 0xB, 0xC, 0xD}));
    EXPECT_EQ(fileBytes(4, 4), (std::vector<uint8_t>{0xA, 0xB, 0xC, 0xD}));
    EXPECT_EQ(fileBytes(308, 4), (std::vector<uint8_t>{0xA, 0xB, 0xC, 0xD}));
}

TEST(N2kNvm, IgnoredRequestsAndReadAll)
{
    Units u;
    u.send(readRequest(kA, 0, 2)); // industry group 2
    u.send(readRequest(kA, 76));
    u.send(makeFrame(frameId(65409, 6, kPeer), {0xFE, 0x87, kA, 0})); // short write: no stale bytes written
    EXPECT_TRUE(u.replies(65410, kA).empty());
    EXPECT_TRUE(u.replies(65411, kA).empty());
    EXPECT_EQ(fileBytes(0, 4), (std::vector<uint8_t>{'a', 'b', 'c', 'd'}));

    EXPECT_FALSE(nmea2000_get_allNvmReadInProgress(u.a));
    // The address is set to 7 first so that the reset to 0 by the new read-all is visible. The
    // later 9 stands for progress that a repeated request must not undo.
    nmea2000_set_allNvmReadCurrentAddress(u.a, 7);
    u.send(readRequest(kA, 255));
    EXPECT_TRUE(nmea2000_get_allNvmReadInProgress(u.a));
    EXPECT_EQ(nmea2000_get_allNvmReadCurrentAddress(u.a), 0);
    nmea2000_set_allNvmReadCurrentAddress(u.a, 9);
    u.send(readRequest(kA, 255));
    EXPECT_EQ(nmea2000_get_allNvmReadCurrentAddress(u.a), 9) << "a read-all in progress is left alone";
    EXPECT_TRUE(u.replies(65410, kA).empty());
}

TEST(N2kNvm, WordsSurviveARestart)
{
    char tmpl[] = "/tmp/n2kstack-restart-XXXXXX";
    std::string root = mkdtemp(tmpl);
    // Both children and the read in between need the same root, so it is made here and removed
    // after the second child. Word 10 then lies at 10 * 4 = 40 in the first page.
    setenv("N2K_TEST_ROOT", root.c_str(), 1);
    EXPECT_TRUE(inChild([] {
        Units u;
        u.send(writeRequest(kA, 10, {0xDE, 0xAD, 0xBE, 0xEF}));
        return u.replies(65411, kA).size() == 1;
    }));
    setenv("CORVANE_ROOT", root.c_str(), 1);
    EXPECT_EQ(fileBytes(40, 4), (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_TRUE(inChild([] {
        Units u;
        u.send(readRequest(kA, 10));
        auto reply = u.replies(65410, kA);
        return reply.size() == 1 && bytes(reply[0], 4, 4) == std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF};
    }));
    std::filesystem::remove_all(root);
}

TEST(N2kNvm, FileLivesUnderTheInstallationRoot)
{
    char path[4096];
    // Without CORVANE_ROOT a fixed root applies. The variable is read on each call, so the change
    // below takes effect at once.
    unsetenv("CORVANE_ROOT");
    ASSERT_TRUE(nvm_file_path(path, sizeof(path)));
    EXPECT_STREQ(path, "/opt/kalvo/corvane/conf/n2k_nvm.bin");
    setenv("CORVANE_ROOT", "/srv/unit", 1);
    ASSERT_TRUE(nvm_file_path(path, sizeof(path)));
    EXPECT_STREQ(path, "/srv/unit/conf/n2k_nvm.bin");
}

// keydisk through the real pass-through path: CreateFileA on the CD-ROM interface, SG_IO on its
// node, answered by the simulated key firmware through this program's own ioctl (SgInterposer.cpp).
#include "keycd/keydisk/KeyDisk.h"
#include "keycd/keydisk/VendorTransport.h"

#include <scsi/sg.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "SimulatedKeys.h"

using vort::devices::KeyCdromModel;
using vort::devices::ScsiCommandRecord;
using vort::devices::ScsiDirection;

namespace {

using keycdtest::kKeyPath;

// Calls UKeyGetStatus, UKeyWriteCD and UKeySetSize as a client would, and checks both their
// results and the exact commands that reached the simulated key. The fixture starts with one key;
// a test presets its words, flags, reply limit or failing command, makes the call, then compares
// the model's log and areas. The log grows from call to call, so a test that makes several calls
// clears it before it counts or indexes the next one's commands.
std::vector<uint8_t> Bytes(std::initializer_list<int> list) {
    std::vector<uint8_t> v;
    for (int b : list) v.push_back(static_cast<uint8_t>(b));
    return v;
}

// Takes cdbLength bytes, not the whole array, so a comparison with ten expected bytes also fails
// when the command was sent with another length.
std::vector<uint8_t> Cdb(const ScsiCommandRecord& r) { return {r.cdb.begin(), r.cdb.begin() + r.cdbLength}; }

// keys_ is a member, so its destructor detaches the nodes before the base part of the fixture is
// destroyed.
class KeyDisk : public vort::test::MachineRootTest {
protected:
    void SetUp() override { AddKeys({kKeyPath}); }
    // Replaces the keys instead of adding to them: Set() detaches the old nodes, builds new models
    // and rewrites the device list. References taken earlier from key() or models() are invalid
    // afterwards.
    void AddKeys(const std::vector<std::string>& paths) { keys_.Set(root(), paths); }
    std::vector<KeyCdromModel>& models() { return keys_.models(); }

    // at(0) throws when the list is empty, as it is after AddKeys({}).
    KeyCdromModel& key() { return models().at(0); }

    // An image file of n bytes (pattern) under drive C; its Windows path.
    std::string Image(size_t n) {
        std::string bytes(n, '\0');
        // The period of 23 does not divide 512, so neighbouring sectors differ: sector 1 starts at
        // 512 % 23 = 6, with 'G'. A swapped or repeated sector therefore shows. No byte is zero,
        // which keeps the data apart from the padding.
        for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>('A' + i % 23);
        vort::test::WriteFileBytes(root() / "drive_c" / "image.iso", bytes);
        // Kept for Padded(), which describes the most recent image only; each call overwrites the
        // same file.
        image_.assign(bytes.begin(), bytes.end());
        return "C:\\image.iso";
    }

    std::vector<uint8_t> Padded() const {
        std::vector<uint8_t> p = image_;
        // Rounds up to whole sectors: 1000 bytes give (1000 + 511) / 512 = 2, so 1024 bytes. A
        // size that is already a multiple of 512 stays as it is.
        p.resize((p.size() + 511) / 512 * 512, 0);
        return p;
    }

    // Counts write commands, not sectors, over all attached models: an image of 40 sectors counts
    // as 2.
    size_t WriteCount() {
        size_t n = 0;
        for (const auto& m : keys_.models())
            for (const auto& r : m.log) n += r.cdb[0] == 0xFE;
        return n;
    }

    keycdtest::SimulatedKeys keys_;
    std::vector<uint8_t> image_;
};

TEST_F(KeyDisk, StatusSendsInformationThenFlagsAndMapsTheWords) {
    // All eight words differ, so a mixed-up output cannot pass. Word 0 goes to the first output,
    // word 3 to the third, and words 6, 5, 4 to the next three, in falling order. The 99 in word 2
    // must turn up nowhere.
    key().words = {10, 1, 99, 30, 40, 50, 60, 70};
    int32_t out[7] = {};
    ASSERT_EQ(1, UKeyGetStatus(&out[0], &out[1], &out[2], &out[3], &out[4], &out[5], &out[6]));
    EXPECT_EQ((std::vector<int32_t>{10, 2, 30, 60, 50, 40, 70}), std::vector<int32_t>(out, out + 7));
    ASSERT_EQ(2u, key().log.size());
    EXPECT_EQ(Bytes({0xFF, 'P', 'R', 'Y', 'M', 0x05, 0, 0, 0, 0}), Cdb(key().log[0]));
    EXPECT_EQ(ScsiDirection::In, key().log[0].direction);
    // Eight words of four bytes each.
    EXPECT_EQ(32u, key().log[0].length);
    EXPECT_EQ(2000u, key().log[0].timeoutMs);
    EXPECT_EQ(Bytes({0xFF, 'P', 'R', 'Y', 'M', 0x08, 0, 0, 0, 0}), Cdb(key().log[1]));
    EXPECT_EQ(ScsiDirection::In, key().log[1].direction);
    EXPECT_EQ(4u, key().log[1].length);
    EXPECT_EQ(2000u, key().log[1].timeoutMs);
}

TEST_F(KeyDisk, StatusWithFlagClearAndNullPointers) {
    key().words = {1, 3, 0, 4, 5, 6, 7, 8};
    // 0x07 leaves flag 0x08 clear; the second output is then 0, although word 1 is 3.
    key().flags = 0x07;
    int32_t second = 99, seventh = 0;
    EXPECT_EQ(1, UKeyGetStatus(nullptr, &second, nullptr, nullptr, nullptr, nullptr, &seventh));
    EXPECT_EQ(0, second);
    EXPECT_EQ(-64, seventh);
    // Each output is optional, and with none wanted the call still succeeds.
    EXPECT_EQ(1, UKeyGetStatus(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
}

TEST_F(KeyDisk, StatusFailuresStoreAsTold) {
    int32_t first = -1;
    // Commands are numbered from 0, so this fails the first one.
    key().failAtCommand = 0;  // the information cannot be read: nothing stored
    EXPECT_EQ(0, UKeyGetStatus(&first, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, first);
    key().log.clear();
    key().failAtCommand = 1;  // the flags cannot be read: the outputs are stored already
    EXPECT_EQ(0, UKeyGetStatus(&first, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    // A result of 0 does not mean untouched outputs: they are stored between the two commands. The
    // 1 is the model's own first word, since this test sets none.
    EXPECT_EQ(1, first);
}

TEST_F(KeyDisk, FortySectorsGoOutAsThirtyTwoAndEight) {
    const std::string path = Image(40 * 512);
    ASSERT_EQ(1, UKeyWriteCD(path.c_str()));
    ASSERT_EQ(3u, key().log.size());
    // The information is read before the first write, because the size check needs it.
    EXPECT_EQ(0x05, key().log[0].cdb[5]);
    // Byte 1 is the area, 2, and byte 8 the number of sectors; 32 sectors are the 16384 bytes
    // checked next.
    EXPECT_EQ(Bytes({0xFE, 2, 0, 0, 0, 0, 0, 0, 32, 0}), Cdb(key().log[1]));
    EXPECT_EQ(16384u, key().log[1].length);
    EXPECT_EQ(ScsiDirection::Out, key().log[1].direction);
    EXPECT_EQ(100000u, key().log[1].timeoutMs);
    // Byte 5 is the start, counted in sectors and not in bytes: the second command goes on at
    // sector 32, where the first one ended.
    EXPECT_EQ(Bytes({0xFE, 2, 0, 0, 0, 32, 0, 0, 8, 0}), Cdb(key().log[2]));
    EXPECT_EQ(4096u, key().log[2].length);
    EXPECT_EQ(100000u, key().log[2].timeoutMs);
    EXPECT_EQ(Padded(), key().areas[2]);
}

TEST_F(KeyDisk, ThousandBytesBecomeTwoZeroPaddedSectors) {
    const std::string path = Image(1000);
    ASSERT_EQ(1, UKeyWriteCD(path.c_str()));
    ASSERT_EQ(2u, key().log.size());
    EXPECT_EQ(Bytes({0xFE, 2, 0, 0, 0, 0, 0, 0, 2, 0}), Cdb(key().log[1]));
    ASSERT_EQ(1024u, key().areas[2].size());
    EXPECT_EQ(Padded(), key().areas[2]);
    // Checks the 1024 - 1000 = 24 zeros without relying on Padded().
    EXPECT_EQ(std::vector<uint8_t>(24, 0), std::vector<uint8_t>(key().areas[2].begin() + 1000, key().areas[2].end()));
}

TEST_F(KeyDisk, SizeRuleKeepsTwoKilobytesFreeInSixtyFourBits) {
    // Word 6 is the size of the area in sectors. 100 sectors are 51200 bytes; less 2048, an image
    // of 49152 bytes just fits and one of 49153 is refused.
    key().words[6] = 100;
    std::string path = Image(100 * 512 - 2048);
    EXPECT_EQ(1, UKeyWriteCD(path.c_str()));
    EXPECT_EQ(Padded(), key().areas[2]);
    key().log.clear();
    // Emptied so that the data of the accepted image cannot hide a write by the refused one.
    key().areas[2].clear();
    path = Image(100 * 512 - 2048 + 1);
    EXPECT_EQ(0, UKeyWriteCD(path.c_str()));
    EXPECT_EQ(0u, WriteCount()) << "refused before any sector is written";
    EXPECT_TRUE(key().areas[2].empty());
    // 0x800000 sectors are 4 GiB: in 32 bits the room would wrap to 0 and the image be refused.
    key().words[6] = 0x800000;
    path = Image(1000);
    EXPECT_EQ(1, UKeyWriteCD(path.c_str()));
    EXPECT_EQ(Padded(), key().areas[2]);
}

TEST_F(KeyDisk, WriteRefusesMissingFilesAndNullPaths) {
    EXPECT_EQ(0, UKeyWriteCD(nullptr));
    // A null path is refused before the key gets any command. For the missing file below only the
    // absence of writes is required.
    EXPECT_TRUE(key().log.empty());
    EXPECT_EQ(0, UKeyWriteCD("C:\\no-such.iso"));
    EXPECT_EQ(0u, WriteCount());
}

// A CHECK CONDITION at each command in turn ends the write there: nothing further is sent.
TEST_F(KeyDisk, CheckConditionAtEachWriteCommandEndsTheWrite) {
    const std::string path = Image(70 * 512);  // 05, then FE 32, FE 32, FE 6
    for (int failAt = 0; failAt < 4; ++failAt) {
        SCOPED_TRACE(failAt);
        key().log.clear();
        key().failAtCommand = failAt;
        EXPECT_EQ(0, UKeyWriteCD(path.c_str()));
        // The failing command is itself in the log, hence the + 1: a failure at command 2 leaves
        // three entries.
        EXPECT_EQ(static_cast<size_t>(failAt) + 1, key().log.size());
    }
}

// A key that answers with fewer bytes than asked: the pass-through reports what was moved (the
// residue taken off), and keydisk takes no short reply as the key's information or flags.
TEST_F(KeyDisk, AShortReplyIsReportedAndNeverTakenAsData) {
    // Word 6 gives ample room, so that the refusals of the 1000-byte image below come from the
    // short reply and not from the size rule.
    key().words = {10, 1, 99, 30, 40, 50, 0x800000, 70};
    key().replyLimit = 16;
    std::unique_ptr<keydisk::VendorTransport> t = keydisk::FindKeyCdromInterface();
    ASSERT_NE(nullptr, t);
    uint8_t buf[32];
    // A mark that shows which bytes the reply did not reach.
    std::fill(std::begin(buf), std::end(buf), 0xAA);
    keydisk::VendorCommand c;
    c.cdb[0] = 0xFF;
    std::memcpy(c.cdb + 1, "PRYM", 4);
    c.cdb[5] = 0x05;
    c.data = buf;
    // Goes in as the size of the buffer and comes back as the number of bytes moved, so a caller
    // must compare it after a successful send.
    c.length = sizeof buf;
    c.timeoutSeconds = 2;
    ASSERT_TRUE(t->SendVendorCommand(c));
    EXPECT_EQ(16u, c.length) << "32 asked, 16 moved";
    EXPECT_EQ(10, buf[0]);
    EXPECT_EQ(std::vector<uint8_t>(16, 0xAA), std::vector<uint8_t>(buf + 16, buf + 32)) << "the rest is not the key's";
    // Gives up this transport before the exported calls look for the key themselves.
    t.reset();

    struct Case {
        uint32_t limit;
        const char* why;
    } cases[] = {{16, "half the information"}, {31, "one byte short"}, {0, "nothing"}};
    const std::string path = Image(1000);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.why);
        key().replyLimit = k.limit;
        key().log.clear();
        int32_t out[7] = {-1, -1, -1, -1, -1, -1, -1};
        EXPECT_EQ(0, UKeyGetStatus(&out[0], &out[1], &out[2], &out[3], &out[4], &out[5], &out[6]));
        EXPECT_EQ(std::vector<int32_t>(7, -1), std::vector<int32_t>(out, out + 7)) << "nothing stored";
        EXPECT_EQ(1u, key().log.size()) << "the flags are not asked for";
        EXPECT_EQ(0, UKeyWriteCD(path.c_str()));
        EXPECT_EQ(0u, WriteCount()) << "no sector written";
    }
    // Four bytes of flags are whole at a limit of four; the information is not, and nothing is set.
    key().replyLimit = 4;
    key().log.clear();
    EXPECT_EQ(0, UKeySetSize(100, 0, 0, 0, 0));
    EXPECT_EQ(2u, key().log.size()) << "the flags, then the information";
    EXPECT_FALSE(key().sizesSet);
    // With whole replies allowed again the same key answers, which shows that the limit alone
    // caused the failures above.
    key().replyLimit = 0xFFFFFFFFu;
    key().log.clear();
    int32_t first = -1;
    EXPECT_EQ(1, UKeyGetStatus(&first, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(10, first);
}

TEST_F(KeyDisk, SetSizeChecksArgumentsThenFlagsThenSends) {
    // a to d are the first four arguments. The key gets them as c, b, a, d: sizes 1, 2, 300, 0 go
    // out as 300, 2, 1, 0. The fifth argument, 12345, appears in none of the words.
    struct Case {
        int32_t a, b, c, d;
        uint32_t flags;
        int result;
        size_t commands;  // commands the key receives
        std::vector<uint32_t> words;  // the SetAreaSizes words, when sent
        const char* why;
    } cases[] = {
        {50, 60, 70, 0, 0x08, 0, 0, {}, "no size of 100 or more: the key is not opened"},
        {-1, 200, 0, 0, 0x08, 0, 0, {}, "a negative size"},
        {100, 0, 0, 0, 0x08, 1, 3, {0, 0, 100, 0}, "c, b, a, d"},
        {1, 2, 300, 0, 0x00, 1, 3, {300, 2, 1, 0}, "fourth size 0 needs no flag"},
        {100, 0, 0, 5, 0x00, 0, 1, {}, "a fourth size with flag 0x08 clear: only the flags are read"},
        {100, 0, 0, -5, 0x00, 1, 3, {0, 0, 100, 0}, "a negative fourth size counts as 0"},
        {100, 0, 0, 5, 0x08, 1, 3, {0, 0, 100, 5}, "a fourth size with the flag set"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        key().log.clear();
        key().sizesSet = false;
        key().flags = c.flags;
        EXPECT_EQ(c.result, UKeySetSize(c.a, c.b, c.c, c.d, 12345));
        ASSERT_EQ(c.commands, key().log.size());
        if (c.commands == 3) {
            // The order is the reverse of UKeyGetStatus: flags first, then information, and only
            // then the new sizes.
            EXPECT_EQ(0x08, key().log[0].cdb[5]);
            EXPECT_EQ(0x05, key().log[1].cdb[5]);
            EXPECT_EQ(Bytes({0xFF, 'P', 'R', 'Y', 'M', 0x03, 0, 0, 0, 0}), Cdb(key().log[2]));
            EXPECT_EQ(ScsiDirection::Out, key().log[2].direction);
            EXPECT_EQ(16u, key().log[2].length);
            EXPECT_EQ(2000u, key().log[2].timeoutMs);
            // The words travel with the low byte first: 300 is 0x12C and goes out as 2C 01 00 00.
            std::vector<uint8_t> le;
            for (uint32_t w : c.words)
                for (int k = 0; k < 4; ++k) le.push_back(static_cast<uint8_t>(w >> (8 * k)));
            EXPECT_EQ(le, key().log[2].data);
        }
    }
}

TEST_F(KeyDisk, SetSizeStopsAtAFailingCommand) {
    // The three positions are the flags, the information and the sending of the sizes; a failure
    // of the last one also makes the result 0.
    for (int failAt = 0; failAt < 3; ++failAt) {
        SCOPED_TRACE(failAt);
        key().log.clear();
        key().failAtCommand = failAt;
        EXPECT_EQ(0, UKeySetSize(100, 0, 0, 0, 0));
        EXPECT_EQ(static_cast<size_t>(failAt) + 1, key().log.size());
    }
}

TEST_F(KeyDisk, OnlyKeyPathsMatch) {
    // The rows fix the rule: letter case does not matter, four vendor names are accepted, the
    // product must be cd-rom, and the revision must begin with "2." including the point, so rev_20
    // fails. What follows the revision is free.
    struct Case {
        const char* path;
        bool match;
    } cases[] = {
        {kKeyPath, true},
        {"\\\\?\\SCSI#CdRom&Ven_ULMO&Prod_CD-ROM&Rev_2.10#sr1#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}", true},
        {"\\\\?\\scsi#cdrom&ven_qiro&prod_cd-rom&rev_2.#x", true},
        {"\\\\?\\scsi#cdrom&ven_dovr&prod_cd-rom&rev_2.05#x", true},
        {"\\\\?\\scsi#cdrom&ven_acme&prod_cd-rom&rev_2.00#x", false},
        {"\\\\?\\scsi#cdrom&ven_prym&prod_dvd-rom&rev_2.00#x", false},
        {"\\\\?\\scsi#cdrom&ven_prym&prod_cd-rom&rev_1.00#x", false},
        {"\\\\?\\scsi#cdrom&ven_prym&prod_cd-rom&rev_20#x", false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.match, keydisk::IsKeyCdromPath(c.path)) << c.path;
}

TEST_F(KeyDisk, FirstMatchingInterfaceIsUsed) {
    // An ordinary drive comes first, then two keys. The order in the device list decides between
    // the keys, and the drive must not receive a vendor command.
    AddKeys({"\\\\?\\scsi#cdrom&ven_hl-dt-st&prod_dvdram&rev_1.00#sr0#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}",
             "\\\\?\\scsi#cdrom&ven_qiro&prod_cd-rom&rev_2.01#sr1#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}",
             "\\\\?\\scsi#cdrom&ven_prym&prod_cd-rom&rev_2.00#sr2#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}"});
    int32_t out = 0;
    EXPECT_EQ(1, UKeyGetStatus(&out, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_TRUE(models()[0].log.empty());
    EXPECT_EQ(2u, models()[1].log.size());
    EXPECT_TRUE(models()[2].log.empty());
}

TEST_F(KeyDisk, NoKeyNoCommand) {
    AddKeys({"\\\\?\\scsi#cdrom&ven_hl-dt-st&prod_dvdram&rev_1.00#sr0#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}"});
    const std::string path = Image(1000);
    int32_t out = 0;
    EXPECT_EQ(0, UKeyGetStatus(&out, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(0, UKeyWriteCD(path.c_str()));
    EXPECT_EQ(0, UKeySetSize(100, 0, 0, 0, 0));
    EXPECT_TRUE(models()[0].log.empty());
    // Now there is no CD-ROM interface at all, where before there was one that did not match.
    AddKeys({});
    EXPECT_EQ(0, UKeyGetStatus(&out, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
}

}  // namespace

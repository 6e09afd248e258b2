// File handles: what open refuses (missing, exclusive, directories, long
// names) and what it leaves behind, creation committed by the open alone,
// truncation of a skip-list file and the blocks it frees, attributes bound
// to an open, caller-supplied buffers, errored syncs, and the assertions
// that guard the public operations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs_tree.h"
#include "lfs.h"
#include "lfs_fixture.h"

using iwtest::EmuGeometry;
using iwtest::Mounted;
using iwtest::pattern;
using iwtest::read_file;
using iwtest::write_file;

namespace {

// Compares addresses only and reads nothing from the handle, so it can be asked about a handle
// that was refused or closed.
bool is_open(lfs_t *lfs, lfs_file_t *f) {
    for (lfs_mlist *p = lfs->mlist; p; p = p->next) {
        if (p == (lfs_mlist *)f) {
            return true;
        }
    }
    return false;
}

// The parameter picks a device geometry. Each test gets its own freshly built file system in m, so
// nothing carries over from one test to the next.
class FileOpen : public ::testing::TestWithParam<int> {
  protected:
    FileOpen() : m(iwtest::geometry_by_index(GetParam())) {}
    Mounted m;
};

INSTANTIATE_TEST_SUITE_P(Geometries, FileOpen, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int> &i) {
                             // The returned text becomes the end of the test's name, so it must be
                             // unique and contain only letters and digits.
                             return i.param == 0 ? "Tool" : "Small";
                         });

TEST_P(FileOpen, CreatedFileIsEmptyAndCommittedByTheOpenAlone) {
    lfs_file_t f;
    ASSERT_EQ(lfs_file_open(&m.lfs, &f, "new", LFS_O_WRONLY | LFS_O_CREAT), 0);
    EXPECT_TRUE(is_open(&m.lfs, &f));
    lfs_info info;
    ASSERT_EQ(lfs_stat(&m.lfs, "new", &info), 0);  // visible before the close
    EXPECT_EQ(info.type, LFS_TYPE_REG);
    EXPECT_EQ(info.size, 0u);
    // Programs are counted from here so that the close is measured alone. An open that left the
    // creation for later would show up as a program during the close.
    uint64_t progs = m.bd->progs;
    ASSERT_EQ(lfs_file_close(&m.lfs, &f), 0);
    EXPECT_EQ(m.bd->progs, progs);  // nothing left to commit
    EXPECT_FALSE(is_open(&m.lfs, &f));
    m.remount();
    ASSERT_EQ(lfs_stat(&m.lfs, "new", &info), 0);
    EXPECT_EQ(info.size, 0u);
}

// Refusals: the result, and a handle that is not listed and opens again.
TEST_P(FileOpen, RefusedOpensLeaveTheHandleClosedAndReusable) {
    ASSERT_EQ(write_file(&m.lfs, "file", "abc"), 0);
    ASSERT_EQ(lfs_mkdir(&m.lfs, "dir"), 0);
    struct Case {
        const char *path;
        int flags;
        int result;
    } cases[] = {
        {"missing", LFS_O_RDONLY, LFS_ERR_NOENT},
        {"missing", LFS_O_WRONLY, LFS_ERR_NOENT},
        {"nodir/x", LFS_O_WRONLY | LFS_O_CREAT, LFS_ERR_NOENT},
        {"file/x", LFS_O_WRONLY | LFS_O_CREAT, LFS_ERR_NOTDIR},
        {"file", LFS_O_WRONLY | LFS_O_CREAT | LFS_O_EXCL, LFS_ERR_EXIST},
        {"dir", LFS_O_WRONLY | LFS_O_CREAT | LFS_O_EXCL, LFS_ERR_EXIST},
        {"dir", LFS_O_RDONLY, LFS_ERR_ISDIR},
        {"dir", LFS_O_WRONLY | LFS_O_CREAT, LFS_ERR_ISDIR},
        {"/", LFS_O_RDONLY, LFS_ERR_ISDIR},
        {"/", LFS_O_WRONLY | LFS_O_CREAT | LFS_O_EXCL, LFS_ERR_EXIST},
    };
    // Deliberately shared and not reset between the cases, so whatever one refused open leaves in
    // the handle is there when the next one starts.
    lfs_file_t f;
    for (const Case &c : cases) {
        EXPECT_EQ(lfs_file_open(&m.lfs, &f, c.path, c.flags), c.result)
            << c.path << " " << c.flags;
        EXPECT_FALSE(is_open(&m.lfs, &f)) << c.path;
    }
    // Stronger than the check in the loop: no entry of any kind may remain listed, not only this
    // handle.
    EXPECT_EQ(m.lfs.mlist, nullptr);
    // the same handle, not closed in between, opens normally now
    ASSERT_EQ(lfs_file_open(&m.lfs, &f, "missing", LFS_O_WRONLY | LFS_O_CREAT), 0);
    ASSERT_EQ(lfs_file_write(&m.lfs, &f, "ok", 2), 2);
    ASSERT_EQ(lfs_file_close(&m.lfs, &f), 0);
    EXPECT_EQ(read_file(&m.lfs, "missing"), "ok");
    // The refused exclusive open of "file" must not have touched its content.
    EXPECT_EQ(read_file(&m.lfs, "file"), "abc");
}

TEST_P(FileOpen, NameOfNameMaxBytesIsCreatedOneMoreIsRefused) {
    std::string longest(LFS_NAME_MAX, 'n');
    std::string too_long(LFS_NAME_MAX + 1, 'n');
    lfs_file_t f;
    ASSERT_EQ(lfs_file_open(&m.lfs, &f, longest.c_str(), LFS_O_WRONLY | LFS_O_CREAT), 0);
    ASSERT_EQ(lfs_file_close(&m.lfs, &f), 0);
    EXPECT_EQ(lfs_file_open(&m.lfs, &f, too_long.c_str(), LFS_O_WRONLY | LFS_O_CREAT),
              LFS_ERR_NAMETOOLONG);
    EXPECT_FALSE(is_open(&m.lfs, &f));
    lfs_info info;
    EXPECT_EQ(lfs_stat(&m.lfs, longest.c_str(), &info), 0);
    // A lookup of the overlong name reports it as absent, not as too long; the length limit shows
    // only when a name is to be created.
    EXPECT_EQ(lfs_stat(&m.lfs, too_long.c_str(), &info), LFS_ERR_NOENT);
}

TEST(FileNames, ConfiguredNameMaxIsTheLimit) {
    // The lambda sets the limit in the configuration. Eight bytes is then the longest name that
    // can be created and nine is refused, well below the default.
    Mounted m(EmuGeometry(), [](lfs_config &c) { c.name_max = 8; });
    ASSERT_TRUE(m.mounted);
    lfs_file_t f;
    ASSERT_EQ(lfs_file_open(&m.lfs, &f, "12345678", LFS_O_WRONLY | LFS_O_CREAT), 0);
    ASSERT_EQ(lfs_file_close(&m.lfs, &f), 0);
    EXPECT_EQ(lfs_file_open(&m.lfs, &f, "123456789", LFS_O_WRONLY | LFS_O_CREAT),
              LFS_ERR_NAMETOOLONG);
    ASSERT_EQ(m.unmount(), 0);
}

// A truncating open starts empty; the old skip-list is free after the close.
TEST_P(FileOpen, TruncateEmptiesASkipListFileAndFreesItsBlocks) {
    // Truncation is expected to work for a read-only handle as well, so both modes go through the
    // same steps.
    for (int mode : {(int)LFS_O_WRONLY, (int)LFS_O_RDONLY}) {
        // Blocks in use before the file exists. Comparing with it at the end shows that every data
        // block was given back, whatever the geometry needs for metadata.
        int32_t empty = lfs_fs_size(&m.lfs);
        lfs_size_t bs = m.bd->geometry.block_size;
        ASSERT_EQ(write_file(&m.lfs, "big", pattern(1, 3 * bs)), 0);
        // Three blocks' worth of data cannot fit in fewer than three blocks, so the use must grow
        // by more than two.
        ASSERT_GT(lfs_fs_size(&m.lfs), empty + 2);

        lfs_file_t f;
        ASSERT_EQ(lfs_file_open(&m.lfs, &f, "big", mode | LFS_O_TRUNC), 0);
        EXPECT_EQ(lfs_file_size(&m.lfs, &f), 0);
        // An emptied file becomes inline, so it no longer points at the old list.
        EXPECT_TRUE(f.flags & LFS_F_INLINE);
        ASSERT_EQ(lfs_file_close(&m.lfs, &f), 0);
        // After the remount the size and the block count come from what was committed, not from
        // state left in memory.
        m.remount();

        lfs_info info;
        ASSERT_EQ(lfs_stat(&m.lfs, "big", &info), 0);
        EXPECT_EQ(info.size, 0u) << mode;
        EXPECT_EQ(lfs_fs_size(&m.lfs), empty) << mode;
        // Puts the directory back to empty, so that the second mode starts from the same baseline.
        ASSERT_EQ(lfs_remove(&m.lfs, "big"), 0);
    }
}

TEST_P(FileOpen, OpenOfAnExistingFileReadsItsContentReference) {
    lfs_size_t bs = m.bd->geometry.block_size;
    // Five bytes stay inline in the directory's log, while two blocks and seven bytes must become
    // a skip-list.
    std::string inline_data = "short", list_data = pattern(2, 2 * bs + 7);
    ASSERT_EQ(write_file(&m.lfs, "i", inline_data), 0);
    ASSERT_EQ(write_file(&m.lfs, "l", list_data), 0);
    m.remount();
    lfs_file_t f;
    ASSERT_EQ(lfs_file_open(&m.lfs, &f, "i", LFS_O_RDONLY), 0);
    EXPECT_TRUE(f.flags & LFS_F_INLINE);
    // An inline file has a marker in place of a head block; for the list below, the head has to be
    // a real block of the device.
    EXPECT_EQ(f.ctz.head, LFS_BLOCK_INLINE);
    EXPECT_EQ(lfs_file_size(&m.lfs, &f), 5);
    ASSERT_EQ(lfs_file_close(&m.lfs, &f), 0);
    ASSERT_EQ(lfs_file_open(&m.lfs, &f, "l", LFS_O_RDONLY), 0);
    EXPECT_FALSE(f.flags & LFS_F_INLINE);
    EXPECT_LT(f.ctz.head, m.bd->geometry.block_count);
    EXPECT_EQ(lfs_file_size(&m.lfs, &f), (int32_t)list_data.size());
    ASSERT_EQ(lfs_file_close(&m.lfs, &f), 0);
    EXPECT_EQ(read_file(&m.lfs, "l"), list_data);
}

// --- attributes bound to an open -------------------------------------------

TEST_P(FileOpen, WritableHandleCommitsItsAttributesAtCloseWithoutData) {
    ASSERT_EQ(write_file(&m.lfs, "a", "content"), 0);
    uint8_t t[4] = {0x10, 0x20, 0x30, 0x40};
    uint8_t c[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    lfs_attr attrs[] = {{'t', t, sizeof(t)}, {'c', c, sizeof(c)}};
    // The fields are the buffer, the attributes and their number. With a null buffer the library
    // allocates the file's cache itself.
    lfs_file_config cfg = {nullptr, attrs, 2};
    lfs_file_t f;
    ASSERT_EQ(lfs_file_opencfg(&m.lfs, &f, "a", LFS_O_WRONLY, &cfg), 0);
    uint64_t progs = m.bd->progs;
    ASSERT_EQ(lfs_file_close(&m.lfs, &f), 0);
    // No data was written, so these programs can only come from the attributes: having them on a
    // writable handle is enough to make the close commit.
    EXPECT_GT(m.bd->progs, progs);
    m.remount();

    uint8_t got[8] = {};
    EXPECT_EQ(lfs_getattr(&m.lfs, "a", 't', got, sizeof(got)), 4);
    EXPECT_EQ(memcmp(got, t, 4), 0);
    EXPECT_EQ(lfs_getattr(&m.lfs, "a", 'c', got, sizeof(got)), 8);
    EXPECT_EQ(memcmp(got, c, 8), 0);
    EXPECT_EQ(read_file(&m.lfs, "a"), "content");
}

TEST_P(FileOpen, ReadOnlyHandleReadsAttributesAndNeverWritesThem) {
    ASSERT_EQ(write_file(&m.lfs, "r", "data"), 0);
    const uint8_t stored[3] = {7, 8, 9};
    ASSERT_EQ(lfs_setattr(&m.lfs, "r", 't', stored, 3), 0);

    uint8_t t[6];
    // Filled with a non-zero pattern so that the zeros expected after the three stored bytes must
    // have been put there by the open.
    memset(t, 0xaa, sizeof(t));
    uint8_t missing[4] = {0x55, 0x55, 0x55, 0x55};
    lfs_attr attrs[] = {{'t', t, sizeof(t)}, {'x', missing, sizeof(missing)}};
    lfs_file_config cfg = {nullptr, attrs, 2};
    lfs_file_t f;
    // Taken after the setup writes, so the check at the end covers the open, the read and the
    // close together.
    uint64_t progs = m.bd->progs;
    ASSERT_EQ(lfs_file_opencfg(&m.lfs, &f, "r", LFS_O_RDONLY, &cfg), 0);
    // the stored value, the rest of the buffer zero
    const uint8_t want[6] = {7, 8, 9, 0, 0, 0};
    EXPECT_EQ(memcmp(t, want, 6), 0);
    // an attribute not stored leaves the buffer as the caller filled it
    const uint8_t untouched[4] = {0x55, 0x55, 0x55, 0x55};
    EXPECT_EQ(memcmp(missing, untouched, 4), 0);

    t[0] = 0xee;  // changing the buffer changes nothing stored
    char buf[8];
    // Eight bytes are asked for and the four that exist are returned.
    EXPECT_EQ(lfs_file_read(&m.lfs, &f, buf, sizeof(buf)), 4);
    ASSERT_EQ(lfs_file_close(&m.lfs, &f), 0);
    EXPECT_EQ(m.bd->progs, progs);

    uint8_t got[3] = {};
    EXPECT_EQ(lfs_getattr(&m.lfs, "r", 't', got, 3), 3);
    EXPECT_EQ(memcmp(got, stored, 3), 0);
    EXPECT_EQ(lfs_getattr(&m.lfs, "r", 'x', got, 3), LFS_ERR_NOATTR);
}

// A read-only truncating handle empties the file at close, but its
// attribute buffers are the caller's to read, not values to store.
TEST_P(FileOpen, ReadOnlyTruncatingHandleCommitsOnlyTheEmptyContent) {
    ASSERT_EQ(write_file(&m.lfs, "r", "data"), 0);
    const uint8_t stored[2] = {1, 2};
    ASSERT_EQ(lfs_setattr(&m.lfs, "r", 't', stored, 2), 0);
    uint8_t t[2];
    // Longer than an attribute may be. A writable handle would be refused for it, so the open
    // succeeding here shows that the limit is not applied to buffers that are only read into.
    std::vector<uint8_t> huge(LFS_ATTR_MAX + 10, 0x77);
    lfs_attr attrs[] = {{'t', t, 2}, {'h', huge.data(), (lfs_size_t)huge.size()}};
    lfs_file_config cfg = {nullptr, attrs, 2};
    lfs_file_t f;
    ASSERT_EQ(lfs_file_opencfg(&m.lfs, &f, "r", LFS_O_RDONLY | LFS_O_TRUNC, &cfg), 0);
    EXPECT_EQ(memcmp(t, stored, 2), 0);
    // If the close stored the caller's buffers, the value read back would start with 9 instead of
    // 1.
    t[0] = 9;
    ASSERT_EQ(lfs_file_close(&m.lfs, &f), 0);
    m.remount();
    EXPECT_EQ(read_file(&m.lfs, "r"), "");
    uint8_t got[2] = {};
    EXPECT_EQ(lfs_getattr(&m.lfs, "r", 't', got, 2), 2);
    EXPECT_EQ(memcmp(got, stored, 2), 0);
    EXPECT_EQ(lfs_getattr(&m.lfs, "r", 'h', got, 2), LFS_ERR_NOATTR);
}

TEST_P(FileOpen, WritableAttributeLongerThanAttrMaxIsNoSpace) {
    // One byte over the limit, the smallest length that must be refused.
    std::vector<uint8_t> big(LFS_ATTR_MAX + 1, 1);
    lfs_attr attr = {'b', big.data(), (lfs_size_t)big.size()};
    lfs_file_config cfg = {nullptr, &attr, 1};
    lfs_file_t f;
    EXPECT_EQ(lfs_file_opencfg(&m.lfs, &f, "n", LFS_O_WRONLY | LFS_O_CREAT, &cfg),
              LFS_ERR_NOSPC);
    EXPECT_FALSE(is_open(&m.lfs, &f));
    // the entry created before the refusal stays, empty
    lfs_info info;
    ASSERT_EQ(lfs_stat(&m.lfs, "n", &info), 0);
    EXPECT_EQ(info.size, 0u);
}

TEST_P(FileOpen, CallerBufferIsTheHandlesCache) {
    // Must hold cache_size bytes and outlive the handle, since the library uses it in place of a
    // buffer of its own.
    std::vector<uint8_t> buffer(m.bd->geometry.cache_size);
    lfs_file_config cfg = {buffer.data(), nullptr, 0};
    lfs_file_t f;
    ASSERT_EQ(lfs_file_opencfg(&m.lfs, &f, "b", LFS_O_RDWR | LFS_O_CREAT, &cfg), 0);
    EXPECT_EQ(f.cache.buffer, buffer.data());
    ASSERT_EQ(lfs_file_write(&m.lfs, &f, "buffered", 8), 8);
    EXPECT_EQ(memcmp(buffer.data(), "buffered", 8), 0);  // inline content lives there
    ASSERT_EQ(lfs_file_close(&m.lfs, &f), 0);            // and is not freed
    EXPECT_EQ(read_file(&m.lfs, "b"), "buffered");
}

// --- sync ----------------------------------------------------------------------

TEST_P(FileOpen, SyncCommitsWhatIsWrittenSoFar) {
    lfs_size_t bs = m.bd->geometry.block_size;
    std::string data = pattern(3, bs + 100);
    lfs_file_t f;
    ASSERT_EQ(lfs_file_open(&m.lfs, &f, "s", LFS_O_WRONLY | LFS_O_CREAT), 0);
    ASSERT_EQ(lfs_file_write(&m.lfs, &f, data.data(), 50), 50);
    ASSERT_EQ(lfs_file_sync(&m.lfs, &f), 0);
    // Read through a second handle while the first is still open, so it sees only what the sync
    // committed.
    EXPECT_EQ(read_file(&m.lfs, "s"), data.substr(0, 50));
    // Starts at byte 50 and ends at bs + 100, so the file grows past one block between the two
    // syncs.
    ASSERT_EQ(lfs_file_write(&m.lfs, &f, data.data() + 50, bs + 50), (int32_t)bs + 50);
    ASSERT_EQ(lfs_file_sync(&m.lfs, &f), 0);
    EXPECT_EQ(read_file(&m.lfs, "s"), data);
    uint64_t progs = m.bd->progs;
    ASSERT_EQ(lfs_file_sync(&m.lfs, &f), 0);  // clean: nothing to commit
    EXPECT_EQ(m.bd->progs, progs);
    ASSERT_EQ(lfs_file_close(&m.lfs, &f), 0);
    // The close finds nothing changed since the last sync and programs nothing either.
    EXPECT_EQ(m.bd->progs, progs);
}

// A failed sync leaves the handle errored: the next sync commits nothing
// until a write succeeds.
TEST(FileSync, ErroredHandleCommitsNothingUntilAWriteSucceeds) {
    Mounted m;
    std::string data = pattern(4, 700);
    lfs_file_t f;
    ASSERT_EQ(lfs_file_open(&m.lfs, &f, "e", LFS_O_WRONLY | LFS_O_CREAT), 0);
    ASSERT_EQ(lfs_file_write(&m.lfs, &f, data.data(), 600), 600);
    // every program fails now: the flush cannot find a good block
    m.bd->keep_old_bytes = true;
    // The library logs its search for a good block; the capture only keeps that text out of the
    // test's output.
    testing::internal::CaptureStdout();
    int err = lfs_file_sync(&m.lfs, &f);
    testing::internal::GetCapturedStdout();
    EXPECT_LT(err, 0);
    EXPECT_TRUE(f.flags & LFS_F_ERRED);
    m.bd->keep_old_bytes = false;

    uint64_t progs = m.bd->progs;
    // Success here does not mean the data is stored: an errored handle skips the commit and still
    // returns 0. Only the failed call before it told the caller.
    EXPECT_EQ(lfs_file_sync(&m.lfs, &f), 0);
    EXPECT_EQ(m.bd->progs, progs);
    lfs_info info;
    ASSERT_EQ(lfs_stat(&m.lfs, "e", &info), 0);
    // The entry comes from the open, which committed it empty; none of the 600 bytes has reached
    // it.
    EXPECT_EQ(info.size, 0u);

    ASSERT_EQ(lfs_file_write(&m.lfs, &f, data.data() + 600, 100), 100);
    // A successful write clears the error, so the close commits again. The 600 bytes from before
    // the failure were kept, and the file ends up with all 700.
    EXPECT_FALSE(f.flags & LFS_F_ERRED);
    ASSERT_EQ(lfs_file_close(&m.lfs, &f), 0);
    EXPECT_EQ(read_file(&m.lfs, "e"), data);
}

// --- assertions ----------------------------------------------------------------

using FileDeathTest = ::testing::Test;

TEST_F(FileDeathTest, PublicOperationsAssertTheHandleState) {
    // In this style the child process runs the test binary anew up to the death statement, instead
    // of going on from a fork of the current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // These are regular expressions, so the parentheses are escaped. The function name in front
    // makes sure that the intended operation asserted, not one called before it.
    const char *open_text =
        "lfs_file_open: Assertion `!lfs_mlist_isopen\\(lfs->mlist, \\(struct "
        "lfs_mlist\\*\\)file\\)' failed";
    // Has no function name, because each case below puts its own in front.
    const char *listed =
        "Assertion `lfs_mlist_isopen\\(lfs->mlist, \\(struct "
        "lfs_mlist\\*\\)file\\)' failed";
    // Opening a handle that is already listed would link the same node twice, so the second open
    // must stop.
    EXPECT_DEATH(
        {
            Mounted m;
            lfs_file_t f;
            lfs_file_open(&m.lfs, &f, "x", LFS_O_WRONLY | LFS_O_CREAT);
            lfs_file_open(&m.lfs, &f, "x", LFS_O_RDONLY);
        },
        open_text);
    // The first close takes the handle off the list, which is how the second one can tell.
    EXPECT_DEATH(
        {
            Mounted m;
            lfs_file_t f;
            lfs_file_open(&m.lfs, &f, "x", LFS_O_WRONLY | LFS_O_CREAT);
            lfs_file_close(&m.lfs, &f);
            lfs_file_close(&m.lfs, &f);
        },
        std::string("lfs_file_close: ") + listed);
    // A zeroed handle that was never opened is not on the list; the next two cases use the same
    // kind.
    EXPECT_DEATH(
        {
            Mounted m;
            lfs_file_t f{};
            lfs_file_sync(&m.lfs, &f);
        },
        std::string("lfs_file_sync: ") + listed);
    EXPECT_DEATH(
        {
            Mounted m;
            lfs_file_t f{};
            char b;
            lfs_file_read(&m.lfs, &f, &b, 1);
        },
        std::string("lfs_file_read: ") + listed);
    EXPECT_DEATH(
        {
            Mounted m;
            lfs_file_t f{};
            lfs_file_write(&m.lfs, &f, "b", 1);
        },
        std::string("lfs_file_write: ") + listed);
    // The handle is open, so the list check passes and the mode check in the raw function is the
    // one that fires, hence the different function name.
    EXPECT_DEATH(
        {
            Mounted m;
            lfs_file_t f;
            lfs_file_open(&m.lfs, &f, "x", LFS_O_WRONLY | LFS_O_CREAT);
            char b;
            lfs_file_read(&m.lfs, &f, &b, 1);
        },
        "lfs_file_rawread: Assertion `\\(file->flags & LFS_O_RDONLY\\) == "
        "LFS_O_RDONLY' failed");
    // The file is created and closed first because a read-only open without LFS_O_CREAT needs it
    // to exist.
    EXPECT_DEATH(
        {
            Mounted m;
            lfs_file_t f;
            lfs_file_open(&m.lfs, &f, "x", LFS_O_WRONLY | LFS_O_CREAT);
            lfs_file_close(&m.lfs, &f);
            lfs_file_open(&m.lfs, &f, "x", LFS_O_RDONLY);
            lfs_file_write(&m.lfs, &f, "b", 1);
        },
        "lfs_file_rawwrite: Assertion `\\(file->flags & LFS_O_WRONLY\\) == "
        "LFS_O_WRONLY' failed");
}

}  // namespace

// Attribute traversal: a compaction keeps only the newest of superseded
// attributes and drops deleted entries and pair-level records, ids follow
// later creations and deletions and are renumbered into the measured range,
// a move copies an entry's struct and user attributes out of another pair,
// user-attribute lists expand in order, visitor results end levels as they
// should, and in-memory instruction types found in a flash log are never
// taken as instructions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lfs_fixture.h"
#include "lfs_instance.h"
#include "pair_builder.h"

namespace {

using iwtest::Commit;
using iwtest::EmuGeometry;
using iwtest::file_entry;
using iwtest::join;
using iwtest::userattr;

// With a match value of 0, the type part 0x400 admits tag types below 0x400, which are names,
// structs and user attributes. Splice, CRC, tail and global-state types have that bit set and are
// skipped. The nonzero id part turns on the id range check and the search for newer versions of a
// tag; a mask of 0, as in whole_log, turns on neither.
const lfs_tag_t kCompactMask = lfs_mktag(0x400, 0x3ff, 0);

// One item handed to the visitor, with its payload wherever it lies.
struct Seen {
    lfs_tag_t tag;  // valid bit cleared
    std::string payload;
    bool from_flash;
    const void *buffer;
    // Origin and address are left out, so an expected value from item() matches whether the
    // payload came from flash or from memory. Tests that care look at from_flash or buffer
    // themselves.
    bool operator==(const Seen &o) const { return tag == o.tag && payload == o.payload; }
};

std::ostream &operator<<(std::ostream &os, const Seen &s) {
    return os << std::hex << "{0x" << s.tag << " '" << s.payload << "'}";
}

Seen item(uint16_t type, uint16_t id, const std::string &payload) {
    return Seen{lfs_mktag(type, id, (lfs_size_t)payload.size()), payload, false, nullptr};
}

// Tests fill this by position, as in {lfs, {}, 2, LFS_ERR_NOSPC}, so the order of the fields
// matters.
struct Recorder {
    lfs_t *lfs;
    std::vector<Seen> seen;
    size_t stop_after = 0;  // from this item on, return stop_result (0: never)
    int stop_result = 1;
};

int record_cb(void *data, lfs_tag_t tag, const void *buffer) {
    Recorder *r = static_cast<Recorder *>(data);
    // Bit 31 tells the two sources apart. It is set on a tag read from flash, whose buffer is an
    // lfs_disk_loc, and clear on a list item, whose buffer is the payload itself.
    Seen s{tag & 0x7fffffff, "", (tag & 0x80000000) != 0, buffer};
    // A delete tag holds 0x3ff in its size field as a mark, not a length; taken literally it would
    // ask for 1023 payload bytes.
    lfs_size_t size = lfs_tag_is_delete(tag) ? 0 : lfs_tag_size(tag);
    s.payload.resize(size);
    if (size > 0 && s.from_flash) {
        const lfs_disk_loc *loc = static_cast<const lfs_disk_loc *>(buffer);
        int err = lfs_bd_read(r->lfs, nullptr, &r->lfs->rcache, size, loc->block,
                              loc->off, &s.payload[0], size);
        EXPECT_EQ(err, 0);
    } else if (size > 0) {
        std::memcpy(&s.payload[0], buffer, size);
    }
    r->seen.push_back(s);
    // The item is recorded before this check, so stop_after = 2 leaves two items in seen, and the
    // second one gets stop_result.
    if (r->stop_after && r->seen.size() >= r->stop_after) {
        return r->stop_result;
    }
    return 0;
}

EmuGeometry geometry() {
    EmuGeometry g;
    g.block_size = 1024;
    g.block_count = 16;
    return g;
}

class Traverse : public iwtest::LogTest {
  protected:
    Traverse() : LogTest(geometry()) {}

    // The compaction walk over ids [begin, end) of `m` and the list.
    std::vector<Seen> compact(const lfs_mdir_t *m, uint16_t begin, uint16_t end,
                              const std::vector<lfs_commit_entry> &list = {}) {
        Recorder r{lfs, {}};
        // Offset 0 and the tag seed 0xffffffff start the walk at the head of the log; the list
        // follows as if it were newer. The last number, -begin, is added to each reported id, so
        // begin comes out as 0.
        int res = lfs_dir_traverse(
            lfs, {m, 0, 0xffffffff, list.data(), (int)list.size(), kCompactMask, 0, begin,
                  end, (int16_t)-begin, record_cb, &r, nullptr});
        EXPECT_EQ(res, 0);
        return r.seen;
    }

    // The appending walk: only the list, passed on unfiltered.
    std::vector<Seen> append(const lfs_mdir_t *m,
                             const std::vector<lfs_commit_entry> &list,
                             Recorder *r = nullptr, int *result = nullptr) {
        Recorder local{lfs, {}};
        Recorder *rec = r ? r : &local;
        // Starting at m->off, the end of the log, leaves no flash tags to read, so just the list
        // is walked.
        int res =
            lfs_dir_traverse(lfs, {m, m->off, m->end_tag, list.data(), (int)list.size(),
                                   0, 0, 0, 0, 0, record_cb, rec, nullptr});
        if (result) {
            *result = res;
        } else {
            EXPECT_EQ(res, 0);
        }
        return rec->seen;
    }

    // Every tag of a block's log but its CRC records, as a reader meets them.
    std::vector<Seen> whole_log(const lfs_mdir_t *m) {
        Recorder r{lfs, {}};
        // A zero mask filters nothing, so superseded records and CREATE tags are reported as well,
        // with the ids they were written with.
        EXPECT_EQ(lfs_dir_traverse(lfs, {m, 0, 0xffffffff, nullptr, 0, 0, 0, 0, 0, 0,
                                         record_cb, &r, nullptr}),
                  0);
        std::vector<Seen> out;
        for (const Seen &s : r.seen) {
            if (lfs_tag_class(s.tag) != LFS_TYPE_CRC) {
                out.push_back(s);
            }
        }
        return out;
    }
};

TEST_F(Traverse, CompactionKeepsOnlyTheNewestOfEachAttribute) {
    lfs_mdir_t src;
    // Each element of the outer list is one commit. 't' is written three times and 'c' is written,
    // then deleted; the tail and move state belong to the pair and not to entry 0.
    build(&src, 2,
          {join({file_entry(0, "x", "data"),
                 {userattr(0, 't', "v1"), userattr(0, 'c', "c1")},
                 {iwtest::tail_attr(false, 6, 7),
                  iwtest::movestate_attr({lfs_mktag(LFS_TYPE_DELETE, 0, 0), {8, 9}})}}),
           {userattr(0, 't', "v2")},
           {userattr(0, 't', "v3"), iwtest::userattr_deleted(0, 'c')}});

    // Dry run: the same walk with a visitor that adds up sizes, compared below with what the real
    // write takes.
    lfs_size_t size = 0;
    ASSERT_EQ(lfs_dir_traverse(lfs, {&src, 0, 0xffffffff, nullptr, 0, kCompactMask, 0, 0,
                                     src.count, 0, lfs_commit_size_cb, &size, nullptr}),
              0);

    // written into the other block of the pair, as a compaction would
    ASSERT_EQ(lfs_bd_erase(lfs, 3), 0);
    lfs_cache_drop(lfs, &lfs->rcache);
    // Offset 0 with both the previous tag and the CRC at 0xffffffff begins a fresh log. The end
    // stops 8 bytes short of the block, so 1024 has to follow block_size in geometry().
    lfs_commit commit = {3, 0, 0xffffffff, 0xffffffff, 0, 1024 - 8};
    uint8_t rev[4];
    // The higher revision makes the fetch below choose block 3 over block 2, which still holds a
    // valid older log.
    lfs_put_le32(rev, src.rev + 1);
    ASSERT_EQ(lfs_commit_prog(lfs, &commit, rev, 4), 0);
    lfs_commit_attr_ctx ctx = {lfs, &commit};
    ASSERT_EQ(lfs_dir_traverse(lfs, {&src, 0, 0xffffffff, nullptr, 0, kCompactMask, 0, 0,
                                     src.count, 0, lfs_commit_attr_cb, &ctx, nullptr}),
              0);
    // The 4 bytes taken off are the revision count. The rest is 4 tag bytes plus payload per
    // record: 5 for "x", 8 for "data" and 6 for "v3", 19 in all. This must be checked before the
    // CRC record moves the offset.
    EXPECT_EQ(commit.off - 4, size);
    ASSERT_EQ(lfs_commit_crc(lfs, &commit), 0);

    lfs_mdir_t dst;
    const lfs_block_t pair[2] = {2, 3};
    ASSERT_EQ(lfs_dir_fetch(lfs, &dst, pair), 0);
    ASSERT_EQ(dst.pair[0], 3u);
    // No CREATE record was copied, so the count of 1 comes from the ids in the new log.
    EXPECT_EQ(dst.count, 1);
    EXPECT_TRUE(lfs_pair_isnull(dst.tail));
    const std::vector<Seen> expect = {item(LFS_TYPE_REG, 0, "x"),
                                      item(LFS_TYPE_INLINESTRUCT, 0, "data"),
                                      item(LFS_TYPE_USERATTR + 't', 0, "v3")};
    EXPECT_EQ(whole_log(&dst), expect);
}

TEST_F(Traverse, DeletedEntryVanishesAndTheIdsAboveShiftDown) {
    lfs_mdir_t src;
    build(&src, 2,
          {join({file_entry(0, "a"),
                 file_entry(1, "b"),
                 file_entry(2, "c"),
                 {userattr(2, 't', "cc")},
                 file_entry(3, "d"),
                 {userattr(3, 't', "dd")}}),
           {iwtest::delete_attr(2)}});
    ASSERT_EQ(src.count, 3);
    // Entry "d" was written as id 3 and the deletion of id 2 moves it to 2. The old "cc" also
    // carried id 2, yet it goes with "c" and is not passed on to "d".
    const std::vector<Seen> expect = {
        item(LFS_TYPE_REG, 0, "a"),
        item(LFS_TYPE_INLINESTRUCT, 0, ""),
        item(LFS_TYPE_REG, 1, "b"),
        item(LFS_TYPE_INLINESTRUCT, 1, ""),
        item(LFS_TYPE_REG, 2, "d"),
        item(LFS_TYPE_INLINESTRUCT, 2, ""),
        item(LFS_TYPE_USERATTR + 't', 2, "dd"),
    };
    EXPECT_EQ(compact(&src, 0, src.count), expect);
}

TEST_F(Traverse, CreationInTheListMovesAnOlderEntryUp) {
    lfs_mdir_t src;
    build(&src, 2, {file_entry(0, "old")});
    const char *name = "new";
    // CREATE comes first so that "old" has already moved to id 1 when the new name for id 0
    // arrives; otherwise that name would count as a newer version of "old".
    const std::vector<lfs_commit_entry> list = {
        {lfs_mktag(LFS_TYPE_CREATE, 0, 0), nullptr},
        {lfs_mktag(LFS_TYPE_REG, 0, 3), name},
        {lfs_mktag(LFS_TYPE_INLINESTRUCT, 0, 0), nullptr},
    };
    const std::vector<Seen> expect = {
        item(LFS_TYPE_REG, 1, "old"),
        item(LFS_TYPE_INLINESTRUCT, 1, ""),
        item(LFS_TYPE_REG, 0, "new"),
        item(LFS_TYPE_INLINESTRUCT, 0, ""),
    };
    // The end is 2, not src.count, because the creation in the list adds an entry; with an end of
    // 1, "old" at its new id would fall out of range.
    EXPECT_EQ(compact(&src, 0, 2, list), expect);
}

TEST_F(Traverse, MeasuringARangeRenumbersItFromZero) {
    Commit log;
    for (uint16_t i = 0; i < 12; i++) {
        std::string n = "e" + std::to_string(10 + i);
        log = join({log, file_entry(i, n, n)});
    }
    lfs_mdir_t src;
    build(&src, 2, {log});
    std::vector<Seen> expect;
    lfs_size_t expect_size = 0;
    for (uint16_t i = 5; i < 10; i++) {
        std::string n = "e" + std::to_string(10 + i);
        expect.push_back(item(LFS_TYPE_REG, (uint16_t)(i - 5), n));
        expect.push_back(item(LFS_TYPE_INLINESTRUCT, (uint16_t)(i - 5), n));
        // Name and content are 3 bytes each behind a 4-byte tag, so an entry takes 14 bytes and
        // the five entries 70.
        expect_size += 2 * (4 + 3);
    }
    EXPECT_EQ(compact(&src, 5, 10), expect);

    lfs_size_t size = 0;
    ASSERT_EQ(lfs_dir_traverse(lfs, {&src, 0, 0xffffffff, nullptr, 0, kCompactMask, 0, 5,
                                     10, -5, lfs_commit_size_cb, &size, nullptr}),
              0);
    EXPECT_EQ(size, expect_size);
}

TEST_F(Traverse, MoveCarriesTheStructAndUserAttributesButNoName) {
    lfs_mdir_t src;
    Commit log;
    for (uint16_t i = 0; i < 5; i++) {
        log = join({log,
                    file_entry(i, "s" + std::to_string(i), "content" + std::to_string(i)),
                    {userattr(i, 't', "t" + std::to_string(i))}});
    }
    // The second commit replaces the struct of id 3 and adds 'c', so the move has to pick the
    // newest records from two commits.
    build(&src, 4, {log, {iwtest::inline_attr(3, "newer"), userattr(3, 'c', "cc")}});
    lfs_mdir_t dst;
    build(&dst, 2, {file_entry(0, "other")});

    // In a move tag the id field is the destination, 7, and the size field is the source id, 3.
    // The buffer points to the source mdir, which has to stay alive during the walk.
    const lfs_commit_entry move = {lfs_mktag(LFS_FROM_MOVE, 7, 3), &src};
    // Records keep their log order: "t3" still stands in the first commit, so it precedes "newer".
    // The name "s3" is missing, as the new name has to come from a separate list item.
    const std::vector<Seen> at7 = {
        item(LFS_TYPE_USERATTR + 't', 7, "t3"),
        item(LFS_TYPE_INLINESTRUCT, 7, "newer"),
        item(LFS_TYPE_USERATTR + 'c', 7, "cc"),
    };
    Recorder r{lfs, {}};
    EXPECT_EQ(append(&dst, {move}, &r), at7);
    for (const Seen &s : r.seen) {
        EXPECT_TRUE(s.from_flash);
    }

    // inside a compaction of ids 5.. the moved entry is renumbered too
    std::vector<Seen> at2 = at7;
    // The two id shifts add up: 3 + (7 - 3) - 5 = 2. Entry "other" has id 0, outside 5..9, and
    // does not appear.
    for (Seen &s : at2) {
        s.tag = (s.tag & ~lfs_mktag(0, 0x3ff, 0)) | lfs_mktag(0, 2, 0);
    }
    std::vector<Seen> seen = compact(&dst, 5, 10, {move});
    EXPECT_EQ(seen, at2);

    // an error of the visitor inside the move level is returned at once
    Recorder failing{lfs, {}, 2, LFS_ERR_NOSPC};
    int res = 0;
    append(&dst, {move}, &failing, &res);
    EXPECT_EQ(res, LFS_ERR_NOSPC);
    EXPECT_EQ(failing.seen.size(), 2u);
}

TEST_F(Traverse, UserAttributeListExpandsInArrayOrder) {
    lfs_mdir_t m;
    build(&m, 2, {file_entry(0, "f")});
    char a[] = "A", z[] = "ZZ", n[] = "";
    lfs_attr attrs[3] = {{'a', a, 1}, {'z', z, 2}, {'m', n, 0}};
    const char *name = "g";
    const std::vector<lfs_commit_entry> list = {
        {lfs_mktag(LFS_FROM_NOOP, 0, 0), nullptr},
        {lfs_mktag(LFS_FROM_USERATTRS, 4, 3), attrs},
        {lfs_mktag(LFS_FROM_NOOP, 0x3ff, 0x3ff), nullptr},
        {lfs_mktag(LFS_TYPE_REG, 4, 1), name},
    };
    Recorder r{lfs, {}};
    const std::vector<Seen> expect = {
        item(LFS_TYPE_USERATTR + 'a', 4, "A"),
        item(LFS_TYPE_USERATTR + 'z', 4, "ZZ"),
        item(LFS_TYPE_USERATTR + 'm', 4, ""),
        item(LFS_TYPE_REG, 4, "g"),
    };
    EXPECT_EQ(append(&m, list, &r), expect);
    // Equal addresses show that the caller's own buffers reach the visitor without a copy.
    EXPECT_EQ(r.seen[0].buffer, a);
    EXPECT_EQ(r.seen[1].buffer, z);
    EXPECT_EQ(r.seen[3].buffer, name);

    // a positive result ends the expansion, not the level; then the level
    Recorder stopping{lfs, {}, 1, 7};
    int res = 0;
    std::vector<Seen> seen = append(&m, list, &stopping, &res);
    EXPECT_EQ(res, 7);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], expect[0]);
    EXPECT_EQ(seen[1], expect[3]);
}

TEST_F(Traverse, InstructionTypesInAFlashLogAreNeverFollowed) {
    // CRC-valid records of the in-memory classes, payloads that look like
    // pointers and counts
    std::vector<uint8_t> junk = {0x10, 0x20, 0x30, 0x40, 0xff, 0xff, 0xff, 0x7f};
    lfs_mdir_t m;
    build(&m, 2,
          {join({file_entry(0, "x", "data"),
                 {iwtest::raw_attr(lfs_mktag(LFS_FROM_MOVE, 0, 8), junk),
                  iwtest::raw_attr(lfs_mktag(LFS_FROM_USERATTRS, 0, 300),
                                   std::vector<uint8_t>(300, 0xee)),
                  iwtest::raw_attr(lfs_mktag(0x1ff, 0, 3), {1, 2, 3})}}),
           {userattr(0, 't', "tt")}});
    // The three raw records are neither followed nor copied. The "tt" of the next commit shows
    // that the walk still steps over their payloads correctly.
    const std::vector<Seen> expect = {item(LFS_TYPE_REG, 0, "x"),
                                      item(LFS_TYPE_INLINESTRUCT, 0, "data"),
                                      item(LFS_TYPE_USERATTR + 't', 0, "tt")};
    EXPECT_EQ(compact(&m, 0, m.count), expect);

    std::vector<Seen> all = whole_log(&m);
    // Even with no filter the raw records are withheld from the visitor, while the CREATE that
    // compaction drops is reported.
    const std::vector<Seen> with_create = {item(LFS_TYPE_CREATE, 0, ""), expect[0],
                                           expect[1], expect[2]};
    EXPECT_EQ(all, with_create);
}

}  // namespace

// The commits of an image file's metadata list as the inspection interface
// reads them: for each block on the list its revision, where its log ends,
// what the bytes after it read, and the end of every accepted commit. Tests
// compare two of these to find the commits an edit wrote.
#ifndef IW_TEST_IMAGE_COMMITS_H
#define IW_TEST_IMAGE_COMMITS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lfs_readout.h"
#include "run_tool.h"

namespace iwtest {

struct BlockLog {
    uint32_t rev = 0;
    lfs_off_t end = 0;
    bool tail_uniform = false;  // the bytes after the log all read one value
    uint8_t tail_byte = 0;
    std::vector<lfs_off_t> commit_ends;  // accepted commits, in order
};

// Every block of the metadata list of the image file at `path`.
inline std::map<lfs_block_t, BlockLog> image_commits(const std::string &path,
                                                     lfs_size_t block_size) {
    std::string bytes = read_file(path);
    lfs_config cfg{};
    cfg.context = &bytes;
    cfg.read = [](const lfs_config *c, lfs_block_t block, lfs_off_t off, void *buffer,
                  lfs_size_t size) {
        const std::string &b = *static_cast<const std::string *>(c->context);
        std::memcpy(buffer, b.data() + (size_t)block * c->block_size + off, size);
        return 0;
    };
    cfg.block_size = block_size;
    cfg.block_count = (lfs_size_t)(bytes.size() / block_size);
    cfg.read_size = 16;
    std::vector<uint32_t> buffer(block_size / 4);
    std::map<lfs_block_t, BlockLog> logs;
    lfs_inspect_walk walk;
    lfs_inspect_walk_start(&walk);
    lfs_inspect_pair pair;
    int step;
    while ((step = lfs_inspect_walk_next(&cfg, &walk, buffer.data(), &pair)) == 1) {
        for (lfs_block_t block : pair.pair) {
            BlockLog log;
            lfs_inspect_visitor visitor = {
                [](void *data, const lfs_inspect_commit *c) {
                    if (c->state == LFS_INSPECT_COMMIT_VALID) {
                        static_cast<BlockLog *>(data)->commit_ends.push_back(c->off +
                                                                             c->size);
                    }
                    return 0;
                },
                nullptr, &log};
            lfs_inspect_block b;
            EXPECT_EQ(lfs_inspect_block_scan(&cfg, block, buffer.data(), &visitor, &b),
                      0);
            log.rev = b.rev;
            log.end = b.end;
            log.tail_uniform = b.commits > 0 && b.end < block_size && b.rest_uniform;
            log.tail_byte = b.rest_byte;
            logs[block] = log;
        }
    }
    EXPECT_EQ(step, 0) << path;
    return logs;
}

// The ends of the commits in `after` that `before` does not hold: all of a
// block whose revision changed, else those past its old end.
inline std::vector<lfs_off_t> new_commit_ends(
    const std::map<lfs_block_t, BlockLog> &before,
    const std::map<lfs_block_t, BlockLog> &after) {
    std::vector<lfs_off_t> ends;
    for (const auto &kv : after) {
        auto old = before.find(kv.first);
        bool rewritten = old == before.end() || old->second.rev != kv.second.rev;
        for (lfs_off_t end : kv.second.commit_ends) {
            if (rewritten || end > old->second.end) {
                ends.push_back(end);
            }
        }
    }
    return ends;
}

// Checks that the commits new in `after` end on multiples of `unit`, not all
// on multiples of `coarser`, and that every erased tail reads `erased`.
inline void expect_written_as(const std::map<lfs_block_t, BlockLog> &before,
                              const std::map<lfs_block_t, BlockLog> &after,
                              lfs_off_t unit, lfs_off_t coarser, uint8_t erased) {
    std::vector<lfs_off_t> ends = new_commit_ends(before, after);
    ASSERT_FALSE(ends.empty()) << "no new commits";
    bool finer = false;
    for (lfs_off_t end : ends) {
        EXPECT_EQ(end % unit, 0u) << "a commit ends at " << end;
        finer = finer || end % coarser != 0;
    }
    EXPECT_TRUE(finer) << "all " << ends.size() << " new commits end on multiples of "
                       << coarser;
    int tails = 0;
    for (const auto &kv : after) {
        if (kv.second.tail_uniform) {
            tails++;
            EXPECT_EQ(kv.second.tail_byte, erased) << "block " << kv.first;
        }
    }
    EXPECT_GT(tails, 0) << "no erased tail";
}

}  // namespace iwtest

#endif

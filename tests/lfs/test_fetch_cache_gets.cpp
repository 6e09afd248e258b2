// What the fetch cache saves beyond fetches: attribute gets walk the cached
// tag list of a pair instead of its log on flash, and a name lookup skips
// with one comparison each pair of a split directory whose names all sort
// before the key. Counters pin the cost; shadow mode (every answer checked
// against the flash) and a model pin the answers.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "emu_bd.h"
#include "lfs_fetch_cache.h"
#include "lfs_fixture.h"

using iwtest::EmuGeometry;

namespace {

// Sets a global switch of the cache for one test.
class Switch {
  public:
    Switch(bool *what, bool value) : what_(what), was_(*what) { *what = value; }
    ~Switch() { *what_ = was_; }

  private:
    bool *what_;
    bool was_;
};

std::string entry_name(int i) {
    char name[32];
    snprintf(name, sizeof(name), "entry-%05d", i);
    return name;
}

// `n` files in /big, created in a scattered order, each with attribute 't'
// (four bytes, as the tool's time attribute).
void fill_big(lfs_t *lfs, int n) {
    ASSERT_EQ(lfs_mkdir(lfs, "big"), 0);
    for (int i = 0; i < n; i++) {
        int k = (int)(((long long)i * 7919) % n);
        std::string path = "big/" + entry_name(k);
        ASSERT_EQ(iwtest::write_file(lfs, path.c_str(), std::string(k % 5, 'x')), 0);
        uint32_t t = (uint32_t)k;
        ASSERT_EQ(lfs_setattr(lfs, path.c_str(), 't', &t, sizeof(t)), 0);
    }
}

// Lists /big as the tool does: each entry read and its attribute got
// through the handle. Returns the entries seen; checks every attribute.
int list_big(lfs_t *lfs) {
    lfs_dir_t d;
    EXPECT_EQ(lfs_dir_open(lfs, &d, "big"), 0);
    lfs_info info;
    int entries = 0, r;
    while ((r = lfs_dir_read(lfs, &d, &info)) > 0) {
        if (info.name[0] == '.') {
            continue;
        }
        uint32_t t = 0;
        EXPECT_EQ(lfs_dir_getattr(lfs, &d, info.name, 't', &t, sizeof(t)), 4);
        EXPECT_EQ(entry_name((int)t), info.name);
        entries++;
    }
    EXPECT_EQ(r, 0);
    EXPECT_EQ(lfs_dir_close(lfs, &d), 0);
    return entries;
}

// Tags that listing /big of `n` entries reads from flash in gets.
uint32_t listing_get_tags(const EmuGeometry &g, int n) {
    iwtest::Mounted m(g);
    EXPECT_TRUE(m.mounted);
    fill_big(&m.lfs, n);
    uint32_t before = m.lfs.fcache.get_tags;
    EXPECT_EQ(list_big(&m.lfs), n);
    return m.lfs.fcache.get_tags - before;
}

// Listing a directory of 2,000 entries: with the cache, the gets read
// (nearly) no tag from the flash; without it they walk every pair's log.
TEST(FetchCacheGets, ListingTwoThousandEntriesReadsNoTagsFromFlash) {
    const int n = 2000;
    EmuGeometry g = iwtest::tool_geometry(4096, 512);
    uint32_t tags_plain = listing_get_tags(g, n);
    g.fetch_cache_size = LFS_FETCH_CACHE_MIN(g.block_count) + (512 << 10);
    uint32_t tags_cached = listing_get_tags(g, n);
    printf(
        "tags read from flash by the listing's gets: %u without the cache, %u with "
        "it\n",
        tags_plain, tags_cached);
    const uint32_t kListTags = 2 * n;
    EXPECT_LE(tags_cached, kListTags);
    EXPECT_GT(tags_plain, kListTags);  // the bound tells the two apart
}

// Looking up every entry of a directory split over many pairs: a pair whose
// last name sorts before the key costs one comparison, not one per name.
TEST(FetchCacheNames, LookupsInASplitDirectoryCompareFewNames) {
    const int n = 2000;
    EmuGeometry g = iwtest::tool_geometry(4096, 512);
    g.fetch_cache_size = LFS_FETCH_CACHE_MIN(g.block_count) + (512 << 10);
    iwtest::Mounted m(g);
    ASSERT_TRUE(m.mounted);
    ASSERT_NO_FATAL_FAILURE(fill_big(&m.lfs, n));

    // every lookup from the first pair of the directory, found or not; in
    // falling order, so that no lookup starts where the one before ended
    auto stat_all = [&](uint32_t *cmps) {
        uint32_t before = m.lfs.fcache.name_cmps;
        lfs_info info;
        for (int i = n - 1; i >= 0; i--) {
            std::string path = "big/" + entry_name(i);
            ASSERT_EQ(lfs_stat(&m.lfs, path.c_str(), &info), 0) << path;
            path += "-missing";
            ASSERT_EQ(lfs_stat(&m.lfs, path.c_str(), &info), LFS_ERR_NOENT) << path;
        }
        *cmps = m.lfs.fcache.name_cmps - before;
    };
    uint32_t ranged, every;
    ASSERT_NO_FATAL_FAILURE(stat_all(&ranged));
    {
        Switch off(&m.bd->checks.no_name_ranges, true);
        ASSERT_NO_FATAL_FAILURE(stat_all(&every));
    }
    // pairs the mount fetched afresh rank their names at the first lookup
    m.remount();
    uint32_t remounted;
    ASSERT_NO_FATAL_FAILURE(stat_all(&remounted));
    printf(
        "names compared by %d lookups: %u offering every name, %u skipping pairs, "
        "%u after a remount\n",
        2 * n, every, ranged, remounted);
    const uint32_t kCmps = 2 * n * 100;
    EXPECT_LE(ranged, kCmps);
    EXPECT_LE(remounted, kCmps);
    EXPECT_GT(every, kCmps);  // the bound tells the two apart
}

// Lookups, creations, removals and renames in a directory split over many
// small pairs (stale names left in their logs), names sorting before, among
// and after the others; shadow mode checks every cached answer against the
// flash, a model checks what the file system says.
TEST(FetchCacheNames, SplitDirectoryAnswersAsTheModel) {
    EmuGeometry g = iwtest::small_geometry_of(512);
    g.fetch_cache_size = LFS_FETCH_CACHE_MIN(g.block_count) + (64 << 10);
    g.fetch_cache_shadow = true;
    iwtest::Mounted m(g);
    ASSERT_TRUE(m.mounted);
    ASSERT_EQ(lfs_mkdir(&m.lfs, "d"), 0);
    std::map<std::string, std::string> model;
    uint32_t seed = 12345;
    auto next = [&]() {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % 400;
    };
    const char *prefixes[] = {"", "a", "m", "z", "mm"};
    for (int step = 0; step < 900; step++) {
        uint32_t r = next();
        std::string name = std::string(prefixes[r % 5]) + std::to_string(r / 5);
        std::string path = "d/" + name;
        lfs_info info;
        int st = lfs_stat(&m.lfs, path.c_str(), &info);
        ASSERT_EQ(st, model.count(name) ? 0 : LFS_ERR_NOENT) << path;
        switch (step % 4) {
            case 0:
            case 1:
                if (!model.count(name)) {
                    std::string body(r % 9, (char)('a' + r % 26));
                    ASSERT_EQ(iwtest::write_file(&m.lfs, path.c_str(), body), 0) << path;
                    model[name] = body;
                }
                break;
            case 2:
                if (model.count(name)) {
                    ASSERT_EQ(lfs_remove(&m.lfs, path.c_str()), 0) << path;
                    model.erase(name);
                }
                break;
            default:
                if (model.count(name)) {
                    std::string to = name + "r";
                    ASSERT_EQ(lfs_rename(&m.lfs, path.c_str(), ("d/" + to).c_str()), 0);
                    model[to] = model[name];
                    model.erase(name);
                }
                break;
        }
    }
    m.remount();
    for (const auto &kv : model) {
        EXPECT_EQ(iwtest::read_file(&m.lfs, ("d/" + kv.first).c_str()), kv.second)
            << kv.first;
    }
    lfs_dir_t d;
    ASSERT_EQ(lfs_dir_open(&m.lfs, &d, "d"), 0);
    lfs_info info;
    size_t seen = 0;
    while (lfs_dir_read(&m.lfs, &d, &info) > 0) {
        seen += info.name[0] != '.' ? 1 : 0;
    }
    EXPECT_EQ(lfs_dir_close(&m.lfs, &d), 0);
    EXPECT_EQ(seen, model.size());
    EXPECT_GT(m.lfs.fcache.hits, 0u);
}

}  // namespace

// Every kind of get on every id of each pair of directory `path`: each
// answer must be an entry's or none (shadow mode checks it against the walk
// of the log on flash). The gets that found something, and those answered
// through the index.
std::pair<int, uint32_t> get_everything(lfs_t *lfs, const char *path) {
    struct Query {
        lfs_tag_t mask;
        lfs_tag_t type;
        lfs_size_t size;
    };
    const Query queries[] = {
        {LFS_MASK_LISTED_NAME_ID, lfs_mktag(LFS_TYPE_NAME, 0, 0), LFS_NAME_MAX},
        {LFS_MASK_CLASS_ID, lfs_mktag(LFS_TYPE_STRUCT, 0, 0), 8},
        {LFS_MASK_TYPE_ID, lfs_mktag(LFS_TYPE_USERATTR + 't', 0, 0), 4},
        {LFS_MASK_TYPE_ID, lfs_mktag(LFS_TYPE_USERATTR + 'u', 0, 0), 1},
        {LFS_MASK_TYPE_ID, lfs_mktag(LFS_TYPE_USERATTR + 'v', 0, 0), 1},
    };
    lfs_dir_t d;
    EXPECT_EQ(lfs_dir_open(lfs, &d, path), 0);
    lfs_mdir_t pair;
    pair.tail[0] = d.head[0];
    pair.tail[1] = d.head[1];
    EXPECT_EQ(lfs_dir_close(lfs, &d), 0);
    uint32_t index_before = lfs->fcache.index_gets;
    int found = 0;
    for (int pairs = 0; !lfs_pair_isnull(pair.tail) && pairs < 100; pairs++) {
        EXPECT_EQ(lfs_dir_fetch(lfs, &pair, pair.tail), 0);
        for (uint16_t id = 0; id <= pair.count; id++) {
            for (const Query &q : queries) {
                uint8_t buffer[LFS_NAME_MAX];
                lfs_stag_t res = lfs_dir_get(lfs, &pair, q.mask,
                                             q.type | lfs_mktag(0, id, q.size), buffer);
                EXPECT_TRUE(res >= 0 || res == LFS_ERR_NOENT) << res;
                found += res >= 0 ? 1 : 0;
            }
        }
    }
    return {found, lfs->fcache.index_gets - index_before};
}

// Gets on a directory whose log holds creations, deletions, renames and
// removed attributes in a scattered order, and on one filled in name order
// as an image is packed: shadow mode checks every answer, and the second's
// gets go (nearly all) straight to their entry's tags.
TEST(FetchCacheGets, IndexedGetsAnswerAsTheLog) {
    EmuGeometry g = iwtest::tool_geometry(4096, 256);
    g.fetch_cache_size = LFS_FETCH_CACHE_MIN(g.block_count) + (256 << 10);
    g.fetch_cache_shadow = true;
    iwtest::Mounted m(g);
    ASSERT_TRUE(m.mounted);
    lfs_t *lfs = &m.lfs;
    const int n = 90;
    fill_big(lfs, n);
    for (int k = 0; k < n; k++) {
        std::string path = "big/" + entry_name(k);
        if (k % 7 == 0) {
            ASSERT_EQ(lfs_remove(lfs, path.c_str()), 0) << path;
        } else if (k % 3 == 0) {
            uint8_t u = (uint8_t)k;
            ASSERT_EQ(lfs_setattr(lfs, path.c_str(), 'u', &u, 1), 0) << path;
            if (k % 2 == 0) {
                ASSERT_EQ(lfs_removeattr(lfs, path.c_str(), 'u'), 0) << path;
            }
        } else if (k % 11 == 0) {
            std::string to = "big/renamed-" + entry_name(k);
            ASSERT_EQ(lfs_rename(lfs, path.c_str(), to.c_str()), 0) << path;
        }
    }
    std::pair<int, uint32_t> churned = get_everything(lfs, "big");
    EXPECT_GT(churned.first, 3 * (n - n / 7 - 1));
    EXPECT_GT(churned.second, 0u);

    ASSERT_EQ(lfs_mkdir(lfs, "seq"), 0);
    for (int k = 0; k < n; k++) {
        std::string path = "seq/" + entry_name(k);
        ASSERT_EQ(iwtest::write_file(lfs, path.c_str(), std::string(k % 5, 'x')), 0);
        uint32_t t = (uint32_t)k;
        ASSERT_EQ(lfs_setattr(lfs, path.c_str(), 't', &t, sizeof(t)), 0);
    }
    std::pair<int, uint32_t> in_order = get_everything(lfs, "seq");
    EXPECT_GE(in_order.first, 3 * n);
    EXPECT_GE(in_order.second, (uint32_t)(4 * n));
}

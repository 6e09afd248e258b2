// The check action: a clean report on every geometry the tool tests use and
// on an image made by create, a table of damaged images (made by patching
// bytes or through the core's internals) each reported with its path or
// block and the right status, and the image file left byte for byte as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "actions/check.h"
#include "actions/info.h"
#include "actions/json_list.h"
#include "examine_fixture.h"
#include "image/flash.h"

using iwtest::ImageBuilder;
using iwtest::run_tool;
using iwtest::TempDir;

namespace {

// Exercises the check action from both sides. Most tests build an image in this process, save it,
// run the built tool on the file and match its exit status (0 clean, 1 damage, 2 only repairs
// needed) and its report lines. Damage goes in through the core before the save, except a broken
// CRC, which needs the saved bytes patched afterwards. The last test calls the actions directly
// instead, so it shares the global settings, RAM flash and mount state with them and has to reset
// these before each call.
constexpr uint32_t marker = 0xa5a5a5a5u;

// Flips one bit in every copy of the 4-byte marker in the image file.
void damage_marker(const std::string &path) {
    std::string bytes = iwtest::read_file(path);
    // The marker's four bytes are equal, so the search finds it whatever byte order it was stored
    // in.
    const std::string needle(4, '\xa5');
    size_t hits = 0;
    // A hit turns a5 a5 a5 a5 into a4 a5 a5 a5, and the search resumes 4 bytes on, past the copy
    // just patched.
    for (size_t at = bytes.find(needle); at != std::string::npos;
         at = bytes.find(needle, at + 4)) {
        bytes[at] ^= 0x01;
        hits++;
    }
    // Without a hit the image would stay intact and the case would fail later with a misleading
    // message, so it stops here.
    ASSERT_GT(hits, 0u);
    iwtest::write_file(path, bytes);
}

// The entry's id and the pair holding it.
uint16_t entry_id(const std::string &path, lfs_mdir_t *m) {
    const char *p = path.c_str();
    // The lookup moves `p` along the path and fills `m` with the pair that holds the entry, not
    // the entry's own pair if it is a directory. The id means something only when the tag is not
    // negative.
    lfs_stag_t tag = lfs_dir_find(&fs_instance, m, &p, nullptr);
    EXPECT_GE(tag, 0) << path;
    return lfs_tag_id((lfs_tag_t)tag);
}

// Has to match the tool's own spelling of a pair, such as "{0, 1}", because the result becomes
// part of an expected line prefix.
std::string pair_text(const lfs_block_t pair[2]) {
    return "{" + std::to_string(pair[0]) + ", " + std::to_string(pair[1]) + "}";
}

// "top" is the last name in the root. Raw entries are appended without sorting, so the cases that
// use names starting with '~' (0x7e, above 't') keep the root in order and show only the damage
// they are about.
void base_tree(ImageBuilder &image) {
    image.mkdir("a");
    image.time4("a", 1000);
    image.file("a/one", "one");
    image.time4("a/one", 1001);
    image.file("top", "t");
    image.root_time8(2000);
}

struct DamageCase {
    const char *name;
    // Damages the base tree; returns the expected "where" when it is only
    // known while building (a block number, a pair).
    std::function<std::string(ImageBuilder &)> make;
    // Prefix of the expected line, used when `make` returns an empty string; `what` may then stand
    // anywhere in the same line.
    std::string where;
    std::string what;
    int status;
    // Asks for the saved file to be patched with damage_marker, so `make` must have stored the
    // marker value.
    bool patch_marker = false;
};

}  // namespace

// The expected counts come from the tree: sample_tree has 4 files and 2 directories, and the loop
// adds 24 files, giving 28 and 2.
TEST(Check, CleanOnEveryGeometry) {
    struct Geometry {
        int32_t block_size;
        uint32_t block_count;
    };
    for (Geometry g : {Geometry{128, 512}, Geometry{256, 256}, Geometry{512, 128},
                       Geometry{1024, 64}, Geometry{4096, 32}, Geometry{16384, 8}}) {
        SCOPED_TRACE(g.block_size);
        TempDir dir;
        int32_t used = 0;
        {
            ImageBuilder image(g.block_count, g.block_size);
            iwtest::sample_tree(image, g.block_size <= 256 ? 3000 : 9000);
            // enough entries to split the directory's pair on small blocks
            for (int i = 0; i < 24; i++) {
                image.file("docs/n" + std::to_string(i), std::string(20, 'n'));
                image.time4("docs/n" + std::to_string(i), (uint32_t)i);
            }
            // Has to be read before save, which unmounts. It is the core's own count, so the
            // tool's figure is compared with an independent one.
            used = lfs_fs_size(&fs_instance);
            image.save(dir / "t.img");
        }
        std::string before = iwtest::read_file(dir / "t.img");
        auto run = run_tool({"--check", "t.img", "-b", std::to_string(g.block_size)},
                            dir.path());
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_EQ(run.out, "ok: 28 files, 2 directories, " + std::to_string(used) +
                               " of " + std::to_string(g.block_count) + " blocks used\n");
        EXPECT_EQ(iwtest::read_file(dir / "t.img"), before);
    }
}

// The source directory itself becomes the root and is not counted, which leaves css and css/deep
// as the 2 directories. 262144 bytes in 4096-byte blocks give the 64 blocks expected below.
TEST(Check, CleanOnAnImageMadeByCreate) {
    TempDir dir;
    iwtest::make_dirs(dir / "site/css/deep");
    iwtest::write_file(dir / "site/index.html", std::string(5000, 'i'));
    iwtest::write_file(dir / "site/css/a.css", "a{}");
    iwtest::write_file(dir / "site/css/deep/b.bin", std::string(20000, 'b'));
    auto made =
        run_tool({"-c", "site", "-s", "262144", "-b", "4096", "c.img"}, dir.path());
    ASSERT_EQ(made.status, 0) << made.err;
    auto run = run_tool({"--check", "c.img"}, dir.path());
    EXPECT_EQ(run.status, 0) << run.out;
    ASSERT_EQ(iwtest::lines_of(run.out).size(), 1u) << run.out;
    EXPECT_EQ(run.out.rfind("ok: 3 files, 2 directories, ", 0), 0u) << run.out;
    EXPECT_NE(run.out.find(" of 64 blocks used"), std::string::npos) << run.out;
}

TEST(Check, EachDamageIsFoundAndNamed) {
    const DamageCase cases[] = {
        {"commit-crc",
         [](ImageBuilder &image) {
             // The time is set again with the marker as its value, which puts a pattern in a's log
             // that can be found in the saved file.
             image.time4("a/one", marker);  // the last commit to a's pair
             return std::string();
         },
         "damage: /a: ", "does not match its CRC", 1, true},
        {"empty-name",
         [](ImageBuilder &image) {
             image.raw_file("/", "", "x");
             return std::string();
         },
         "damage: /: ", "empty name", 1},
        {"dot",
         [](ImageBuilder &image) {
             image.raw_file("/", ".", "x");
             return std::string();
         },
         "damage: /.: ", "refers to a directory itself", 1},
        {"dot-dot",
         [](ImageBuilder &image) {
             image.raw_file("/", "..", "x");
             return std::string();
         },
         "damage: /..: ", "refers to a directory itself or its parent", 1},
        {"slash",
         [](ImageBuilder &image) {
             image.raw_file("/", "x/y", "x");
             return std::string();
         },
         "damage: /x/y: ", "contains '/'", 1},
        {"nul",
         [](ImageBuilder &image) {
             // The explicit length keeps the bytes after the NUL; a plain literal would be cut to
             // "nu". The report is expected to show the byte as \000.
             image.raw_file("/", std::string("nu\0l", 4), "x");
             return std::string();
         },
         "damage: /nu\\000l: ", "contains a NUL byte", 1},
        {"trailing-nul",
         [](ImageBuilder &image) {
             image.raw_file("/", std::string("zz\0", 3), "x");
             return std::string();
         },
         "damage: /zz\\000: ", "contains a NUL byte", 1},
        {"duplicate",
         [](ImageBuilder &image) {
             image.raw_file("/", "~dup", "1");
             image.raw_file("/", "~dup", "2");
             return std::string();
         },
         "damage: /~dup: ", "name comes twice in its directory", 1},
        {"order",
         [](ImageBuilder &image) {
             image.raw_file("/", "aaa", "x");  // appended after "top"
             return std::string();
         },
         "damage: /aaa: ", "breaks the directory's order (after 'top')", 1},
        {"time-width",
         [](ImageBuilder &) {
             EXPECT_EQ(lfs_setattr(&fs_instance, "top", 0x74, "abc", 3), 0);
             return std::string();
         },
         "damage: /top: ", "time attribute 't' is 3 bytes (expected 4)", 1},
        {"root-time-width",
         [](ImageBuilder &) {
             EXPECT_EQ(lfs_setattr(&fs_instance, "/", 0x63, "abcdef", 6), 0);
             return std::string();
         },
         "damage: /: ", "time attribute 'c' is 6 bytes (expected 8 or 4)", 1},
        {"outside-device",
         [](ImageBuilder &image) {
             // Block 1000 is past the 64 blocks of the device, while the size of 100 is plausible,
             // so the position alone is at fault.
             iwtest::raw_ctz_file(image, "/", "~far", 1000, 100);
             return std::string();
         },
         "damage: /~far: ", "data blocks lie outside the device", 1},
        {"shared-with-file",
         [](ImageBuilder &image) {
             // 9000 bytes do not fit in two 4096-byte blocks, so the content is a skip-list, as
             // ctz_of requires. The copy then takes over its head and size and shares all its
             // blocks.
             image.file("a/big", std::string(9000, 'b'));
             lfs_ctz ctz = iwtest::ctz_of("/a/big");
             iwtest::raw_ctz_file(image, "/", "~copy", ctz.head, ctz.size);
             return std::string();
         },
         "damage: /~copy: ", "is also used by file /a/big", 1},
        {"shared-with-metadata",
         [](ImageBuilder &image) {
             // Block 0 is half of the root pair, and 10 bytes need just that one block.
             iwtest::raw_ctz_file(image, "/", "~meta", 0, 10);
             return std::string();
         },
         "damage: /~meta: ", "data block 0 is also used by a metadata pair", 1},
        {"size-beyond-device",
         [](ImageBuilder &image) {
             // A free block as head avoids a clash with other data, leaving the size as the fault:
             // 2147483647 against 64 * 4096 = 262144.
             iwtest::raw_ctz_file(image, "/", "~huge", iwtest::free_block(), 0x7fffffff);
             return std::string();
         },
         "damage: /~huge: ",
         "stored size 2147483647 is larger than the device (262144 bytes)", 1},
        {"directory-loop",
         [](ImageBuilder &image) {
             image.mkdir("a/b");
             lfs_block_t a[2];
             image.pair_of("a", a);
             // The new entry names a's own pair, so descending through a/b/up arrives at a again.
             image.raw_dir("a/b", "up", a);
             return std::string();
         },
         "damage: /a/b/up: ", "directory leads back to a directory above it", 1},
        {"orphaned-pair",
         [](ImageBuilder &image) {
             image.mkdir("gone");
             lfs_mdir_t m;
             uint16_t id = entry_id("gone", &m);
             lfs_block_t pair[2];
             // The pair must be read while the path still resolves. The commit below deletes just
             // the name in the root, so the directory's pair stays on the metadata list with no
             // entry leading to it.
             image.pair_of("gone", pair);
             lfs_commit_entry del[] = {{lfs_mktag(LFS_TYPE_DELETE, id, 0), nullptr}};
             EXPECT_EQ(lfs_dir_commit(&fs_instance, &m, del, 1), 0);
             return "needs repair: pair " + pair_text(pair) + ": ";
         },
         "", "metadata pair that no directory names", 2},
        {"orphan-flag",
         [](ImageBuilder &image) {
             // An empty commit to the root writes the raised count: a public
             // operation would repair (and clear) it first.
             lfs_fs_preporphans(&fs_instance, 1);
             lfs_mdir_t root;
             const lfs_block_t root_pair[2] = {0, 1};
             EXPECT_EQ(lfs_dir_fetch(&fs_instance, &root, root_pair), 0);
             EXPECT_EQ(lfs_dir_commit(&fs_instance, &root, nullptr, 0), 0);
             (void)image;
             return std::string();
         },
         "needs repair: global state: ", "orphans are recorded as possible", 2},
        {"pending-move",
         [](ImageBuilder &image) {
             lfs_mdir_t m;
             uint16_t id = entry_id("a/one", &m);
             // Notes the move in the in-memory global state only; the next commit, here the one
             // setting top's time, takes it to flash. The entry itself stays where it is, as if
             // power had failed halfway through a rename.
             lfs_fs_prep_move(&fs_instance, id, m.pair);
             image.time4("top", 3);  // written in the root pair, not a's
             return "needs repair: pair " + pair_text(m.pair) + ": ";
         },
         "", "move of entry", 2},
        {"unreached-block",
         [](ImageBuilder &image) {
             lfs_block_t block = iwtest::free_block();
             // The core's walk counts the block, but no listed entry leads to it, so the two views
             // of what is in use differ by this block.
             iwtest::nameless_ctz(image, block, 10);
             return "damage: block " + std::to_string(block) + ": ";
         },
         "", "in use but reached by no entry", 1},
    };
    for (const DamageCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string where = c.where;
        {
            // Cases rely on this geometry: block 1000 must lie outside it, and one expected text
            // quotes its 262144 bytes.
            ImageBuilder image(64, 4096);
            base_tree(image);
            std::string built = c.make(image);
            if (!built.empty()) {
                where = built;
            }
            image.save(dir / "bad.img");
        }
        if (c.patch_marker) {
            damage_marker(dir / "bad.img");
        }
        // Taken after the patching, so the comparison at the end covers the tool's run alone.
        std::string before = iwtest::read_file(dir / "bad.img");
        iwtest::RunOptions quick;
        // Loops and absurd sizes must not keep the tool walking, so the limit is well below the
        // default of 300 seconds.
        quick.timeout_seconds = 60;
        auto run = run_tool({"--check", "bad.img"}, dir.path(), quick);
        EXPECT_EQ(run.status, c.status) << run.out << run.err;
        auto lines = iwtest::lines_of(run.out);
        ASSERT_FALSE(lines.empty());
        bool found = false;
        // One matching line is enough, since a single fault can lead to further reports.
        for (const std::string &line : lines) {
            found = found ||
                    (line.rfind(where, 0) == 0 && line.find(c.what) != std::string::npos);
        }
        EXPECT_TRUE(found) << "no line '" << where << "..." << c.what << "' in\n"
                           << run.out;
        // The last line is the summary; a case that needs only repair must count 0 damage there.
        EXPECT_NE(lines.back().find(c.status == 1 ? " damage, " : " 0 damage, "),
                  std::string::npos)
            << lines.back();
        EXPECT_EQ(iwtest::read_file(dir / "bad.img"), before);
    }
}

TEST(Check, ImageThatDoesNotMountIsDamage) {
    TempDir dir;
    // All zeros hold no superblock, so the mount fails. The tool must say so in exactly one line
    // of its own, the core's reports being filtered out.
    iwtest::write_file(dir / "zero.img", std::string(16384, '\0'));
    auto run = run_tool({"--check", "zero.img"}, dir.path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(iwtest::tool_lines(run.err).size(), 1u) << run.err;
}

TEST(Check, DirectoryNameOrderIsTheCoresOrder) {
    // bytes unsigned; of a name and its prefix the longer first
    EXPECT_LT(directory_name_order("ab", "a"), 0);
    EXPECT_LT(directory_name_order("a", "b"), 0);
    // As a signed char 0xff would be -1 and sort before 'a'; unsigned it is 255 and sorts after.
    EXPECT_LT(directory_name_order("a", "\xff"), 0);
    // The first differing byte decides before length does, so the longer name does not win here.
    EXPECT_GT(directory_name_order("b", "ab"), 0);
    EXPECT_EQ(directory_name_order("same", "same"), 0);
}

namespace {

// Sends standard output to /dev/null while the actions run in this process.
class QuietStdout {
  public:
    QuietStdout() {
        // Text already buffered belongs to the real output and must leave before descriptor 1 is
        // switched.
        std::fflush(stdout);
        saved_ = dup(1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~QuietStdout() {
        // Flushing before the switch back sends what the action left in the buffer to /dev/null;
        // the other way round it would appear in the test output.
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
    }

  private:
    // Duplicate of the original descriptor 1, owned by this object and closed once it is restored.
    int saved_;
};

}  // namespace

// The fuzz corpus as it stands and with bytes flipped: check, info and the
// JSON listing end with a status, leave the RAM flash and the file as they
// were, and check finds the repairs the core images were made to hold.
TEST(Check, MutatedImagesLeaveTheImageUnchanged) {
    TempDir dir;
    const std::string image = dir / "m.img";
    struct Seed {
        const char *name;
        int status;  // of check on the image as it stands; -1: not pinned
    };
    const Seed seeds[] = {{"create-tree.bin", 0},    {"create-many.bin", 0},
                          {"create-bigfile.bin", 0}, {"create-empty.bin", 0},
                          {"core-orphan.bin", 2},    {"core-pending-move.bin", 2},
                          {"core-renames.bin", -1}};
    // A fixed start value makes every run flip the same bits. It must not be 0, which the shifts
    // and xors below would never leave. The sequence runs on across seeds, so changing the list or
    // the rounds changes the later mutations.
    uint32_t rng = 12345;
    for (const Seed &seed : seeds) {
        SCOPED_TRACE(seed.name);
        std::string original = iwtest::read_file(std::string(IW_SOURCE_DIR) +
                                                 "/tests/fuzz/corpus/" + seed.name);
        ASSERT_FALSE(original.empty());
        for (int round = 0; round < 30; round++) {
            std::string bytes = original;
            // Round 0 keeps the image as it stands; the others flip 1 to 4 bits, for example 4 in
            // round 3 and 1 in round 4.
            for (int flips = round == 0 ? 0 : 1 + round % 4; flips > 0; flips--) {
                rng ^= rng << 13;
                rng ^= rng >> 17;
                rng ^= rng << 5;
                // The remainder picks the byte and the top three bits pick the bit, 0 to 7. The
                // first draw is 0xc6e5747a, whose top bits 110 select bit 6.
                bytes[rng % bytes.size()] ^= (char)(1u << (rng >> 29));
            }
            iwtest::write_file(image, bytes);
            std::vector<uint8_t> expect(bytes.begin(), bytes.end());
            for (int (*action)() : {action_check, action_info, action_list_json}) {
                tool_settings = ToolSettings{};
                tool_settings.image_path = image;
                tool_settings.image_block_size = 256;
                tool_settings.json_output = true;
                // Emptied so that the comparison below cannot pass on what the previous action
                // loaded.
                flash_image.clear();
                int status;
                {
                    QuietStdout quiet;
                    status = action();
                }
                EXPECT_TRUE(status >= 0 && status <= 2) << status;
                // A status is pinned only for check on an unmodified image; after a flip any of
                // the three is accepted.
                if (round == 0 && action == action_check && seed.status >= 0) {
                    EXPECT_EQ(status, seed.status);
                }
                // Each action has to unmount before it returns, even when it gives up on a damaged
                // image.
                EXPECT_FALSE(fs_mounted);
                // With both end iterators given, a difference in length fails too, so an empty or
                // short RAM flash does not pass.
                EXPECT_TRUE(std::equal(flash_image.begin(), flash_image.end(),
                                       expect.begin(), expect.end()))
                    << "round " << round;
            }
            EXPECT_EQ(iwtest::read_file(image), bytes);
        }
    }
}

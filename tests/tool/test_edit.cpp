// Add and remove on existing images through the built binary: add gives what
// create of the merged tree gives (walk, ignored names, exclusions, times),
// remove frees what it removes, every failure leaves the image byte for byte
// as it was, and check finds the edited images clean.
#include <gtest/gtest.h>

#include <filesystem>

#include "examine_fixture.h"
#include "fs_tree.h"
#include "image_builder.h"
#include "run_tool.h"

using iwtest::field;
using iwtest::field_number;
using iwtest::ImageReader;
using iwtest::lines_of;
using iwtest::read_file;
using iwtest::run_tool;
using iwtest::TempDir;

namespace {

const char *const epoch_seconds = "1700000000";

iwtest::RunOptions at_epoch() {
    iwtest::RunOptions options;
    options.env["SOURCE_DATE_EPOCH"] = epoch_seconds;
    return options;
}

void put(const TempDir &dir, const std::string &relative, const std::string &content,
         int64_t mtime) {
    std::string path = dir / relative;
    iwtest::make_dirs(path.substr(0, path.rfind('/')));
    iwtest::write_file(path, content);
    iwtest::set_mtime(path, mtime);
}

// Every entry of the image with its bytes and both time attributes.
iwtest::Tree tree_of(const std::string &image, int32_t block_size) {
    ImageReader reader(image, block_size);
    iwtest::Tree tree;
    iwtest::SnapshotOptions options;
    options.attr_types = {0x74, 0x63};
    EXPECT_EQ(iwtest::snapshot_tree(&fs_instance, &tree, options), "") << image;
    return tree;
}

// The summary line up to the block figures: "N files, M directories, B bytes".
std::string counts_of(const std::string &summary) {
    return summary.substr(0, summary.find(';'));
}

void expect_clean(const TempDir &dir, const std::string &image) {
    auto check = run_tool({"--check", image}, dir.path());
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(check.out.rfind("ok: ", 0), 0u) << check.out;
}

// The base tree and what is added: a file replaced, files joining an existing
// directory (one replaced), a new directory, an empty directory, and entries
// that packing leaves out by name and by pattern. Every directory's last
// file in name order comes from what is added, so the directory times of the
// merged create are those of the added files too.
void make_trees(const TempDir &dir) {
    put(dir, "base/top", "old top", 1000);
    put(dir, "base/d/a", std::string(3000, 'a'), 1100);
    put(dir, "base/d/b", "old b", 1200);
    put(dir, "base/keep/k", std::string(700, 'k'), 1300);
    put(dir, "more/top", "new top, longer", 2000);
    put(dir, "more/d/b", std::string(2500, 'B'), 2100);
    put(dir, "more/d/c", "c", 2200);
    put(dir, "more/n/deep/x", std::string(9000, 'x'), 2300);
    put(dir, "more/.DS_Store", "ignored", 2400);
    put(dir, "more/d/junk.map", "excluded", 2500);
    iwtest::make_dirs(dir / "more/empty");
    iwtest::set_mtime(dir / "more/empty", 2600);
    // The merged tree: the base with the added files laid over it.
    for (const char *f : {"top", "d/b", "d/c", "n/deep/x", ".DS_Store", "d/junk.map"}) {
        put(dir, std::string("merged/") + f, read_file(dir / (std::string("more/") + f)),
            iwtest::mtime_of(dir / (std::string("more/") + f)));
    }
    put(dir, "merged/d/a", read_file(dir / "base/d/a"), 1100);
    put(dir, "merged/keep/k", read_file(dir / "base/keep/k"), 1300);
    iwtest::make_dirs(dir / "merged/empty");
    iwtest::set_mtime(dir / "merged/empty", 2600);
}

}  // namespace

TEST(Edit, AddGivesWhatCreateOfTheMergedTreeGives) {
    TempDir dir;
    make_trees(dir);
    const std::vector<std::string> geometry = {"-s", "262144", "-b", "1024"};
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.end(), geometry.begin(), geometry.end());
        return args;
    };
    auto base = run_tool(with({"-c", "base", "--exclude", "*.map", "edited.img"}),
                         dir.path(), at_epoch());
    ASSERT_EQ(base.status, 0) << base.err;
    auto merged = run_tool(with({"-c", "merged", "--exclude", "*.map", "merged.img"}),
                           dir.path(), at_epoch());
    ASSERT_EQ(merged.status, 0) << merged.err;

    // No -b: the geometry comes from the image.
    auto add = run_tool({"-A", "more", "--exclude", "*.map", "edited.img"}, dir.path(),
                        at_epoch());
    ASSERT_EQ(add.status, 0) << add.err;
    EXPECT_EQ(add.err, "skipping .DS_Store\n");
    auto out = lines_of(add.out);
    ASSERT_EQ(out.size(), 5u) << add.out;
    EXPECT_EQ(out[0], "/d/b");
    EXPECT_EQ(out[3], "/top");
    auto merged_out = lines_of(merged.out);
    EXPECT_EQ(counts_of(out.back()), counts_of(merged_out.back()));
    EXPECT_EQ(counts_of(out.back()), "6 files, 5 directories, 15216 bytes (14.9 KiB)");

    auto listed = run_tool({"-l", "edited.img"}, dir.path());
    auto expected = run_tool({"-l", "merged.img"}, dir.path());
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, expected.out);
    EXPECT_EQ(iwtest::tree_diff(tree_of(dir / "merged.img", 1024),
                                tree_of(dir / "edited.img", 1024)),
              "");
    expect_clean(dir, "edited.img");

    // A list file adds the same files as the walk (it names no empty
    // directory, and exclusions apply to its lines as well).
    auto again = run_tool(with({"-c", "base", "--exclude", "*.map", "listed.img"}),
                          dir.path(), at_epoch());
    ASSERT_EQ(again.status, 0) << again.err;
    iwtest::write_file(dir / "files.txt", "/d/b\n/d/c\n/d/junk.map\n/n/deep/x\n/top\n");
    auto by_list =
        run_tool({"-A", "more", "-T", "files.txt", "--exclude", "*.map", "listed.img"},
                 dir.path(), at_epoch());
    ASSERT_EQ(by_list.status, 0) << by_list.err;
    iwtest::Tree from_walk = tree_of(dir / "edited.img", 1024);
    from_walk.erase("/empty");
    EXPECT_EQ(iwtest::tree_diff(from_walk, tree_of(dir / "listed.img", 1024)), "");
}

TEST(Edit, AddStampsTheRootAsCreateDoesAndKeepsTheImagesConfiguration) {
    TempDir dir;
    put(dir, "base/f", "f", 100);
    put(dir, "more/g", "g", 200);
    auto base = run_tool(
        {"-c", "base", "-s", "65536", "-b", "512", "--name-max", "20", "base.img"},
        dir.path(), at_epoch());
    ASSERT_EQ(base.status, 0) << base.err;
    iwtest::RunOptions later;
    later.env["SOURCE_DATE_EPOCH"] = "1800000000";
    auto add = run_tool({"-A", "more", "base.img"}, dir.path(), later);
    ASSERT_EQ(add.status, 0) << add.err;
    auto info = run_tool({"-i", "base.img"}, dir.path());
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(field(info.out, "Block size"), "512 bytes");
    EXPECT_EQ(field_number(info.out, "Block count"), 128);
    EXPECT_EQ(field(info.out, "Name limit"), "20 bytes");
    EXPECT_EQ(field(info.out, "Creation time"), "Fri Jan 15 08:00:00 2027");
    ImageReader image(dir / "base.img", 512);
    uint64_t t = 0, c = 0;
    EXPECT_EQ(image.attr("/", 0x74, &t), 8);
    EXPECT_EQ(image.attr("/", 0x63, &c), 8);
    EXPECT_EQ(t, 1800000000u);
    EXPECT_EQ(c, 1800000000u);
    EXPECT_EQ(image.attr("/g", 0x74, &t), 4);
    EXPECT_EQ(t, 200u);
}

TEST(Edit, RemoveOfASubtreeFreesItsBlocks) {
    TempDir dir;
    put(dir, "src/keep/k", std::string(3000, 'k'), 10);
    put(dir, "src/top", "top", 20);
    put(dir, "src/big/one", std::string(20000, '1'), 30);
    put(dir, "src/big/sub/two", std::string(15000, '2'), 40);
    put(dir, "src/big/sub/three", "3", 50);
    put(dir, "rest/keep/k", std::string(3000, 'k'), 10);
    put(dir, "rest/top", "top", 20);
    const std::vector<std::string> geometry = {"-s", "131072", "-b", "512"};
    auto create = [&](const std::string &src, const std::string &image) {
        std::vector<std::string> args = {"-c", src, image};
        args.insert(args.end(), geometry.begin(), geometry.end());
        auto run = run_tool(args, dir.path(), at_epoch());
        EXPECT_EQ(run.status, 0) << run.err;
    };
    create("src", "img");
    create("rest", "rest.img");
    auto before = run_tool({"-i", "img"}, dir.path());
    long long used_before = field_number(before.out, "Blocks used");

    auto remove = run_tool({"--remove", "/big", "img"}, dir.path(), at_epoch());
    ASSERT_EQ(remove.status, 0) << remove.err;
    EXPECT_EQ(remove.err, "");
    auto summary = lines_of(remove.out);
    ASSERT_EQ(summary.size(), 1u) << remove.out;
    EXPECT_EQ(counts_of(summary[0]), "2 files, 1 directory, 3003 bytes (2.9 KiB)");

    auto after = run_tool({"-i", "img"}, dir.path());
    auto rest = run_tool({"-i", "rest.img"}, dir.path());
    long long used_after = field_number(after.out, "Blocks used");
    // 35000 bytes of data need at least 69 blocks of 512; the two pairs of
    // big and big/sub go as well.
    EXPECT_LE(used_after, used_before - 73);
    EXPECT_EQ(used_after, field_number(rest.out, "Blocks used"));
    EXPECT_EQ(field_number(after.out, "Blocks free"), 256 - used_after);
    EXPECT_EQ(run_tool({"-l", "img"}, dir.path()).out,
              run_tool({"-l", "rest.img"}, dir.path()).out);
    expect_clean(dir, "img");

    // One file, given without its leading "/".
    auto one = run_tool({"--remove", "keep/k", "img"}, dir.path(), at_epoch());
    ASSERT_EQ(one.status, 0) << one.err;
    ImageReader image(dir / "img", 512);
    EXPECT_FALSE(image.exists("/keep/k"));
    EXPECT_TRUE(image.exists("/keep"));
    EXPECT_EQ(image.content("/top"), "top");
}

// Every refused or failed edit: its error line, status 1, and the image file
// byte for byte as it was.
TEST(Edit, FailuresLeaveTheImageByteIdentical) {
    TempDir dir;
    put(dir, "base/f", "f", 100);
    put(dir, "base/d/x", "x", 100);
    put(dir, "big/huge", std::string(40000, 'h'), 100);
    put(dir, "big/a", "a", 100);
    put(dir, "kind/f/inner", "i", 100);
    put(dir, "kind2/d", "not a directory", 100);
    put(dir, "long/" + std::string(21, 'n'), "n", 100);
    auto base =
        run_tool({"-c", "base", "-s", "16384", "-b", "512", "--name-max", "20", "img"},
                 dir.path(), at_epoch());
    ASSERT_EQ(base.status, 0) << base.err;
    const std::string original = read_file(dir / "img");
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    const Case cases[] = {
        {{"-A", "big", "img"},
         "error: '/huge' does not fit in the image of 32 blocks of 512 bytes (16384 "
         "bytes, "
         "16 KiB)"},
        {{"-A", "kind", "img"},
         "error: '/f' is a file in the image; what is added has a directory there"},
        {{"-A", "kind2", "img"},
         "error: '/d' is a directory in the image; what is added has a file there"},
        {{"-A", "long", "img"},
         "error: name in '/" + std::string(21, 'n') +
             "' is longer than the image's name limit of 20 bytes"},
        {{"-A", "nowhere", "img"},
         "error: can't read directory 'nowhere': No such file or directory"},
        {{"-A", "base", "-b", "1024", "img"},
         "error: image file 'img' has a block size of 512, not 1024 as -b gives"},
        {{"--remove", "/nope", "img"}, "error: '/nope' is not in the image"},
        {{"--remove", "/", "img"},
         "error: the root can't be removed; remove the entries in it"},
        {{"-A", "base", "missing.img"},
         "error: can't open image file 'missing.img': No such file or directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        auto run = run_tool(c.args, dir.path(), at_epoch());
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(c.error + "\n"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("error: no image written; '"), std::string::npos)
            << run.err;
        EXPECT_EQ(read_file(dir / "img"), original);
    }
    EXPECT_FALSE(iwtest::file_exists(dir / "missing.img"));
    // Nothing but the image and the five host trees is left beside it.
    int entries = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        entries++;
    }
    EXPECT_EQ(entries, 6);
    expect_clean(dir, "img");
}

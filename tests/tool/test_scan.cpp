// Finding images in a flash dump: a 64 MiB file of random bytes holding
// three images of different block sizes at block-aligned offsets, with
// decoys (the magic without a valid commit, a commit whose CRC fails, an
// image cut off by the end of the file), gives exactly those images with
// their geometry, and whether each mounts.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <random>

#include "lfs_format.h"
#include "run_tool.h"

using iwtest::read_file;
using iwtest::run_tool;
using iwtest::TempDir;
using iwtest::ToolRun;
using iwtest::write_file;

namespace {

constexpr size_t dump_bytes = 64u << 20;

struct Planted {
    const char *name;
    uint64_t offset;
    uint32_t block_size;
    uint32_t block_count;
    const char *extra;  // more create options
};

const Planted planted[] = {
    {"small", 0x1200, 512, 64, "--name-max 20"},
    {"app", 0x290000, 4096, 64, "--attr-max 64"},
    {"large", 40u << 20, 65536, 8, ""},
};

class Scan : public ::testing::Test {
  protected:
    void SetUp() override {
        iwtest::make_dirs(dir / "src/sub");
        write_file(dir / "src/a.txt", "alpha");
        write_file(dir / "src/sub/b.txt", std::string(5000, 'b'));
        std::mt19937_64 gen(7);
        dump.resize(dump_bytes);
        for (size_t i = 0; i + 8 <= dump.size(); i += 8) {
            uint64_t v = gen();
            std::memcpy(&dump[i], &v, 8);
        }
        for (const Planted &p : planted) {
            place(p.offset, make(p.name, p.block_size, p.block_count, p.extra));
        }
    }

    std::string make(const std::string &name, uint32_t block_size, uint32_t count,
                     const std::string &extra) {
        std::vector<std::string> args{"-c",
                                      "src",
                                      "-q",
                                      "-b",
                                      std::to_string(block_size),
                                      "-s",
                                      std::to_string(block_size * count),
                                      name};
        if (!extra.empty()) {
            args.insert(args.end() - 1, extra.substr(0, extra.find(' ')));
            args.insert(args.end() - 1, extra.substr(extra.find(' ') + 1));
        }
        ToolRun r = run_tool(args, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        return read_file(dir / name);
    }
    void place(uint64_t offset, const std::string &bytes) {
        ASSERT_LE(offset + bytes.size(), dump.size());
        dump.replace(offset, bytes.size(), bytes);
    }
    nlohmann::json scan(int expected_status) {
        write_file(dir / "dump.bin", dump);
        ToolRun r = run_tool({"--scan", "--json", "dump.bin"}, dir.path());
        EXPECT_EQ(r.status, expected_status) << r.err;
        return nlohmann::json::parse(r.out);
    }

    TempDir dir;
    std::string dump;
};

TEST_F(Scan, FindsExactlyThePlantedImages) {
    // Decoys: the magic where a superblock names it, in random bytes and in
    // a copy of a superblock block whose CRC no longer holds.
    std::string magic((const char *)LFS_SUPERBLOCK_MAGIC, LFS_MAGIC_BYTES);
    place(0x100008, magic);
    place(0x3ff0088, magic);
    std::string damaged = make("damaged", 4096, 8, "");
    damaged[20] ^= 0x01;
    damaged[4096 + 20] ^= 0x01;
    place(0x800000, damaged.substr(0, 8192));

    nlohmann::json doc = scan(0);
    EXPECT_EQ(doc["file"], "dump.bin");
    EXPECT_EQ(doc["size"], dump_bytes);
    ASSERT_EQ(doc["images"].size(), 3u) << doc.dump(2);
    for (size_t i = 0; i < 3; i++) {
        const nlohmann::json &found = doc["images"][i];
        const Planted &p = planted[i];
        EXPECT_EQ(found["offset"], p.offset) << p.name;
        EXPECT_EQ(found["block_size"], p.block_size) << p.name;
        EXPECT_EQ(found["block_count"], p.block_count) << p.name;
        EXPECT_EQ(found["version"], "2.0");
        EXPECT_EQ(found["mounts"], true) << p.name;
    }
    EXPECT_EQ(doc["images"][0]["name_max"], 20);
    EXPECT_EQ(doc["images"][1]["attr_max"], 64);
    EXPECT_EQ(doc["images"][2]["file_max"], 2147483647);

    // What the scan reports is what the other actions read at that offset.
    ToolRun listed = run_tool({"-l", "--offset", "0x290000", "dump.bin"}, dir.path());
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_NE(listed.out.find("/sub/b.txt"), std::string::npos);
}

TEST_F(Scan, EditedHalfWrittenAndCutOffImages) {
    // Edits rewrite the superblock pair; the image is still found there.
    for (int i = 0; i < 6; i++) {
        iwtest::make_dirs(dir / "more");
        write_file(dir / "more/f.txt", std::string(100 + i, 'x'));
        ASSERT_EQ(run_tool({"-A", "more", "-q", "small"}, dir.path()).status, 0);
    }
    place(planted[0].offset, read_file(dir / "small"));
    // An image whose blocks run past the end of the file does not mount.
    std::string tail = make("tail", 4096, 64, "");
    place(dump.size() - 16 * 4096, tail.substr(0, 16 * 4096));

    // Block 0 erased, as while the pair is rewritten: block 1 still holds the
    // superblock, and the image starts a block before it.
    std::string half = make("half", 4096, 16, "");
    std::fill(half.begin(), half.begin() + 4096, '\xff');
    place(32u << 20, half);

    nlohmann::json doc = scan(0);
    ASSERT_EQ(doc["images"].size(), 5u) << doc.dump(2);
    EXPECT_EQ(doc["images"][0]["offset"], planted[0].offset);
    EXPECT_EQ(doc["images"][0]["mounts"], true);
    EXPECT_EQ(doc["images"][2]["offset"], 32u << 20);
    EXPECT_EQ(doc["images"][2]["block_count"], 16);
    EXPECT_EQ(doc["images"][2]["mounts"], true);
    const nlohmann::json &cut = doc["images"][4];
    EXPECT_EQ(cut["offset"], dump.size() - 16 * 4096);
    EXPECT_EQ(cut["inside_file"], false);
    EXPECT_EQ(cut["mounts"], false);
}

TEST(ScanText, OneLinePerImageAndNoneIsAnError) {
    TempDir dir;
    iwtest::make_dirs(dir / "src");
    write_file(dir / "src/a.txt", "alpha");
    ASSERT_EQ(
        run_tool({"-c", "src", "-s", "64K", "-b", "4K", "-q", "img"}, dir.path()).status,
        0);
    write_file(dir / "dump", std::string(8192, '\0') + read_file(dir / "img"));
    ToolRun r = run_tool({"--scan", "dump"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        r.out,
        "offset 8192 (0x2000): block size 4096, 16 blocks (65536 bytes), version 2.0, "
        "name max 32, file max 2147483647, attr max 1022, mounts\n");
    // --offset starts the search there.
    r = run_tool({"--scan", "--offset", "8320", "dump"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: no file-system image found in 'dump'\n");
}

}  // namespace

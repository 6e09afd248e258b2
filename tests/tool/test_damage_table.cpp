// One small image per kind of damage (and per repair the core makes itself),
// each read by every reading action: list, list and info as JSON, unpack and
// check as text and JSON. Every action that meets the problem ends with
// status 1 and says it in check's words, each JSON document parses, and no
// action changes the image file. Add and remove refuse a damaged image and
// leave it as it was; an image that only needs repair is edited, and the
// core repairs what it repairs by itself.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>

#include "examine_fixture.h"
#include "image/flash.h"
#include "lfs_commit.h"
#include "read/name_text.h"
#include "read/time_text.h"

using iwtest::ImageBuilder;
using iwtest::run_tool;
using iwtest::TempDir;
using nlohmann::json;

namespace {

constexpr uint32_t kBlocks = 64;
constexpr uint32_t kBlockSize = 4096;

// The entry's id and the pair holding it.
uint16_t entry_id(const std::string &path, lfs_mdir_t *m) {
    const char *p = path.c_str();
    lfs_stag_t tag = lfs_dir_find(&fs_instance, m, &p, nullptr);
    EXPECT_GE(tag, 0) << path;
    return lfs_tag_id((lfs_tag_t)tag);
}

// Flips one bit in every copy of the marker in the image file: the commits
// that wrote it fail their CRC.
constexpr uint32_t kMarker = 0xa5a5a5a5u;
void damage_marker(const std::string &path) {
    std::string bytes = iwtest::read_file(path);
    const std::string needle(4, '\xa5');
    size_t hits = 0;
    for (size_t at = bytes.find(needle); at != std::string::npos;
         at = bytes.find(needle, at + 4)) {
        bytes[at] ^= 0x01;
        hits++;
    }
    ASSERT_GT(hits, 0u);
    iwtest::write_file(path, bytes);
}

void base_tree(ImageBuilder &image) {
    image.mkdir("a");
    image.time4("a", 1000);
    image.file("a/one", "one");
    image.time4("a/one", 1001);
    image.file("top", "t");
    image.time4("top", 1002);
    image.root_time8(2000);
}

// Which actions meet a problem: the walk of the tree meets names, times,
// structures, pairs and commits; reading file data meets skip-lists and the
// owners of their blocks; only the whole-image reading of check (and info,
// which reads as check does) meets blocks that no entry reaches.
enum class Met { walk, data, whole, repair, mount };

struct Row {
    const char *name;
    std::function<void(ImageBuilder &)> make;
    const char *kind;     // check's kind; for mount rows a text of the error
    const char *message;  // a part of the message
    Met met;
    bool marker = false;  // the marker's commits are damaged after saving
    // the walk meets other damage on the way (status 1 from every action)
    bool walk_damage = false;
};

// The six reading runs of one image.
struct Action {
    const char *label;
    std::vector<std::string> args;
    bool json;
};

const std::vector<Action> &actions() {
    static const std::vector<Action> all = {
        {"-l", {"-l", "d.img"}, false},
        {"-l --json", {"-l", "--json", "d.img"}, true},
        {"-i --json", {"-i", "--json", "d.img"}, true},
        {"-u", {"-u", "out", "d.img"}, false},
        {"--check", {"--check", "d.img"}, false},
        {"--check --json", {"--check", "--json", "d.img"}, true},
    };
    return all;
}

const std::vector<Row> &rows() {
    static const std::vector<Row> all = {
        {"newest commit fails its CRC",
         [](ImageBuilder &image) {
             image.file("a/two", "2");
             image.file("a/three", "3");
             image.time4("a/one", kMarker);  // the last commit to a's pair
         },
         "commit-crc", "does not match its CRC", Met::walk, true},
        {"two superblock copies of one revision disagree",
         [](ImageBuilder &image) {
             // the block a fetch reads takes one more commit; its partner
             // gets the block as it was, of the same revision
             uint32_t rev[2];
             for (int i = 0; i < 2; i++) {
                 rev[i] = lfs_get_le32(&flash_image[(size_t)i * kBlockSize]);
             }
             int current = (int32_t)(rev[1] - rev[0]) > 0 ? 1 : 0;
             std::vector<uint8_t> before(
                 flash_image.begin() + (long)current * kBlockSize,
                 flash_image.begin() + (long)(current + 1) * kBlockSize);
             image.time4("top", 3000);
             std::copy(before.begin(), before.end(),
                       flash_image.begin() + (long)(1 - current) * kBlockSize);
         },
         "copies-disagree", "both hold revision", Met::walk},
        {"name holding '/'", [](ImageBuilder &image) { image.raw_file("/", "x/y", "x"); },
         "name", "name contains '/'", Met::walk},
        {"name holding NUL and '/'",
         [](ImageBuilder &image) { image.raw_file("/", std::string("a/\0b", 4), "x"); },
         "name", "name contains '/'", Met::walk},
        {"entry without a name",
         [](ImageBuilder &image) {
             lfs_mdir_t m;
             iwtest::fetch_pair_of(image, "/", &m);
             uint16_t id = m.count;
             lfs_commit_entry attrs[] = {
                 {lfs_mktag(LFS_TYPE_CREATE, id, 0), nullptr},
                 {lfs_mktag(LFS_TYPE_INLINESTRUCT, id, 4), "anon"},
             };
             EXPECT_EQ(lfs_dir_commit(&fs_instance, &m, attrs, 2), 0);
         },
         "nameless", "has contents but no name", Met::walk},
        {"entry without a structure",
         [](ImageBuilder &image) {
             lfs_mdir_t m;
             iwtest::fetch_pair_of(image, "/", &m);
             uint16_t id = m.count;
             lfs_commit_entry attrs[] = {
                 {lfs_mktag(LFS_TYPE_CREATE, id, 0), nullptr},
                 {lfs_mktag(LFS_TYPE_REG, id, 4), "~bare"},
             };
             EXPECT_EQ(lfs_dir_commit(&fs_instance, &m, attrs, 2), 0);
         },
         "structure", "entry has no structure", Met::walk},
        {"duplicate name",
         [](ImageBuilder &image) {
             image.raw_file("/", "~dup", "1");
             image.raw_file("/", "~dup", "2");
         },
         "duplicate-name", "name comes twice in its directory", Met::walk},
        {"name out of order",
         [](ImageBuilder &image) { image.raw_file("/", "aaa", "x"); }, "name-order",
         "breaks the directory's order (after 'top')", Met::walk},
        {"short time",
         [](ImageBuilder &) {
             EXPECT_EQ(lfs_setattr(&fs_instance, "top", 0x74, "abc", 3), 0);
         },
         "time-width", "time attribute 't' is 3 bytes (expected 4)", Met::walk},
        {"size larger than the device",
         [](ImageBuilder &image) {
             iwtest::raw_ctz_file(image, "/", "~huge", iwtest::free_block(), 0x7fffffff);
         },
         "size", "is larger than the device", Met::walk},
        {"directory leading back to its parent",
         [](ImageBuilder &image) {
             image.mkdir("a/b");
             lfs_block_t a[2];
             image.pair_of("a", a);
             image.raw_dir("a/b", "up", a);
         },
         "directory-loop", "directory leads back to a directory above it", Met::walk},
        {"directory whose pair can't be read",
         [](ImageBuilder &image) {
             // two blocks never written: no commit to fetch
             lfs_block_t last = iwtest::free_block();
             const lfs_block_t pair[2] = {last - 1, last};
             image.raw_dir("/", "~void", pair);
         },
         "read", "can't read pair", Met::walk},
        {"directory pair of two directories",
         [](ImageBuilder &image) {
             lfs_block_t a[2];
             image.pair_of("a", a);
             image.raw_dir("/", "twin", a);
         },
         "shared-directory", "also belongs to directory /a", Met::walk},
        {"skip-list outside the device",
         [](ImageBuilder &image) { iwtest::raw_ctz_file(image, "/", "~far", 1000, 100); },
         "block-outside", "data blocks lie outside the device", Met::data},
        {"skip-list visiting a block twice",
         [](ImageBuilder &image) {
             lfs_block_t b = iwtest::free_block();
             image.point_block_at(b, b);
             iwtest::raw_ctz_file(image, "/", "~loop", b, 3 * kBlockSize);
         },
         "block-repeat", "visits a data block more than once", Met::data},
        {"skip-list into the superblock pair",
         [](ImageBuilder &image) {
             lfs_block_t b = iwtest::free_block();
             image.point_block_at(b, 0);
             iwtest::raw_ctz_file(image, "/", "~sb", b, kBlockSize + 10);
         },
         "block-shared", "is also used by a metadata pair", Met::data},
        {"data block of two files",
         [](ImageBuilder &image) {
             image.file("a/big", std::string(9000, 'b'));
             lfs_ctz ctz = iwtest::ctz_of("/a/big");
             iwtest::raw_ctz_file(image, "/", "~copy", ctz.head, ctz.size);
         },
         "block-shared", "is also used by file /a/big", Met::data},
        {"blocks in use that no entry reaches",
         [](ImageBuilder &image) {
             // only an entry the walk cannot follow holds blocks no entry
             // reaches: here one without a name, which the walk reports
             iwtest::nameless_ctz(image, iwtest::free_block(), 10);
         },
         "unreached", "in use but reached by no entry", Met::whole, false, true},
        {"orphaned pair",
         [](ImageBuilder &image) {
             image.mkdir("gone");
             lfs_mdir_t m;
             uint16_t id = entry_id("gone", &m);
             lfs_commit_entry del[] = {{lfs_mktag(LFS_TYPE_DELETE, id, 0), nullptr}};
             EXPECT_EQ(lfs_dir_commit(&fs_instance, &m, del, 1), 0);
         },
         "orphan", "metadata pair that no directory names", Met::repair},
        {"pending move",
         [](ImageBuilder &image) {
             lfs_mdir_t m;
             uint16_t id = entry_id("a/one", &m);
             lfs_fs_prep_move(&fs_instance, id, m.pair);
             image.time4("top", 3);  // written in the root pair, not a's
         },
         "pending-move", "move of entry", Met::repair},
        {"tail outside the device",
         [](ImageBuilder &image) {
             lfs_mdir_t m;
             iwtest::fetch_pair_of(image, "a", &m);
             uint8_t far[8];
             lfs_put_le32(far, 1000);
             lfs_put_le32(far + 4, 1001);
             lfs_commit_entry tail[] = {{lfs_mktag(LFS_TYPE_SOFTTAIL, 0x3ff, 8), far}};
             EXPECT_EQ(lfs_dir_commit(&fs_instance, &m, tail, 1), 0);
         },
         "names pair {1000, 1001}, outside the device of 64 blocks", "", Met::mount},
    };
    return all;
}

bool meets(Met met, const Action &action) {
    std::string label = action.label;
    switch (met) {
        case Met::walk:
        case Met::mount:
            return true;
        case Met::data:
            return label != "-l" && label != "-l --json";
        case Met::whole:
            return label == "-i --json" || label.rfind("--check", 0) == 0;
        case Met::repair:
            // info reports damage only
            return label.rfind("--check", 0) == 0;
    }
    return false;
}

int expected_status(const Row &row, const Action &action) {
    if (!meets(row.met, action)) {
        return row.walk_damage ? 1 : 0;
    }
    return row.met == Met::repair ? 2 : 1;
}

// The problems of a document: list's errors, info's and check's problems.
json problems_of(const json &doc) {
    for (const char *key : {"errors", "problems"}) {
        if (doc.contains(key)) {
            return doc[key];
        }
    }
    return json::array();
}

// check's line for the problem of `kind` with `message` in it.
std::string check_line(const std::string &out, const Row &row) {
    for (const std::string &line : iwtest::lines_of(out)) {
        if (line.find(row.message) != std::string::npos &&
            (line.rfind("damage: ", 0) == 0 || line.rfind("needs repair: ", 0) == 0)) {
            return line;
        }
    }
    return "";
}

// The one document on standard output; false after a failure when it does
// not parse.
bool parse_document(const std::string &out, json *doc) {
    try {
        *doc = json::parse(out);
    } catch (const json::exception &e) {
        ADD_FAILURE() << e.what() << " in\n" << out;
        return false;
    }
    return true;
}

std::string from_hex(const std::string &hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
    }
    return bytes;
}

// The text listing the JSON listing stands for: each entry's line, damaged
// ones included, then the creation time.
std::string listing_of(const json &doc) {
    std::string text;
    for (const json &e : doc["entries"]) {
        std::string path = e.contains("path_hex")
                               ? from_hex(e["path_hex"].get<std::string>())
                               : e["path"].get<std::string>();
        text += e["type"] == "dir" ? "<dir>" : std::to_string(e["size"].get<uint64_t>());
        text += "\t" + name_text(path);
        text += e["time"].is_null() ? "\n" : "\t" + time_text(e["time"].get<uint64_t>());
    }
    if (!doc["creation_time"].is_null()) {
        text += "Creation time:\t" + time_text(doc["creation_time"].get<uint64_t>());
    }
    return text;
}

void build(const Row &row, const std::string &path) {
    {
        ImageBuilder image(kBlocks, kBlockSize);
        base_tree(image);
        row.make(image);
        image.save(path);
    }
    if (row.marker) {
        damage_marker(path);
    }
}

}  // namespace

TEST(DamageTable, EveryActionReportsTheSameProblem) {
    iwtest::RunOptions quick;
    quick.timeout_seconds = 60;
    std::string table =
        "| image | -l | -l --json | -i --json | -u | --check | --check --json |\n"
        "|---|---|---|---|---|---|---|\n";
    for (const Row &row : rows()) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        build(row, dir / "d.img");
        const std::string before = iwtest::read_file(dir / "d.img");
        auto checked = run_tool({"--check", "d.img"}, dir.path(), quick);
        std::string line = row.met == Met::mount ? "" : check_line(checked.out, row);
        if (row.met != Met::mount) {
            EXPECT_FALSE(line.empty()) << checked.out;
        }
        table += std::string("| ") + row.name;
        std::string listed;  // what -l printed
        for (const Action &action : actions()) {
            SCOPED_TRACE(action.label);
            auto run = run_tool(action.args, dir.path(), quick);
            if (action.label == std::string("-l")) {
                listed = run.out;
            }
            table += " | " + std::to_string(run.status);
            EXPECT_EQ(run.status, expected_status(row, action)) << run.out << run.err;
            EXPECT_EQ(iwtest::read_file(dir / "d.img"), before);
            bool met = meets(row.met, action);
            if (action.json) {
                json doc;  // exactly one document
                if (!parse_document(run.out, &doc)) {
                    continue;
                }
                EXPECT_EQ(doc["status"], run.status);
                if (row.met == Met::mount) {
                    EXPECT_NE(doc["error"].get<std::string>().find(row.kind),
                              std::string::npos)
                        << doc;
                    continue;
                }
                if (action.label == std::string("-l --json")) {
                    EXPECT_EQ(listing_of(doc), listed);
                }
                bool found = false;
                for (const json &p : problems_of(doc)) {
                    found = found || (p["kind"] == row.kind &&
                                      line.find(p["message"].get<std::string>()) !=
                                          std::string::npos &&
                                      p["message"].get<std::string>().find(row.message) !=
                                          std::string::npos);
                }
                EXPECT_EQ(found, met) << doc.dump(2);
                continue;
            }
            const std::string &text =
                action.label == std::string("--check") ? run.out : run.err;
            if (row.met == Met::mount) {
                EXPECT_NE(run.err.find(row.kind), std::string::npos) << run.err;
                EXPECT_EQ(iwtest::lines_of(run.err).size(), 1u) << run.err;
                continue;
            }
            EXPECT_EQ(text.find(line + "\n") != std::string::npos, met) << text;
        }
        table += " |\n";
    }
    // the table the lead quotes: each image's status from each action
    std::printf("%s", table.c_str());
}

TEST(DamageTable, EditsRefuseDamageAndRepairWhatTheCoreRepairs) {
    TempDir dir;
    iwtest::make_dirs(dir / "more");
    iwtest::write_file(dir / "more/new.txt", "new");
    for (const Row &row : rows()) {
        if (row.met == Met::mount) {
            continue;
        }
        SCOPED_TRACE(row.name);
        build(row, dir / "d.img");
        const std::string before = iwtest::read_file(dir / "d.img");
        auto checked = run_tool({"--check", "d.img"}, dir.path());
        std::string line = check_line(checked.out, row);
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"-A", "more", "d.img"},
              std::vector<std::string>{"--remove", "/top", "d.img"}}) {
            SCOPED_TRACE(args[0]);
            auto run = run_tool(args, dir.path());
            if (row.met != Met::repair) {
                EXPECT_EQ(run.status, 1) << run.out << run.err;
                EXPECT_NE(run.err.find(line + "\n"), std::string::npos) << run.err;
                EXPECT_EQ(iwtest::read_file(dir / "d.img"), before);
                continue;
            }
            // the edit goes ahead and the core's repair is part of it; a pair
            // no directory names, with no orphan recorded, the core leaves
            EXPECT_EQ(run.status, 0) << run.err;
            auto after = run_tool({"--check", "d.img"}, dir.path());
            EXPECT_EQ(after.status, std::string(row.kind) == "orphan" ? 2 : 0)
                << after.out;
            iwtest::write_file(dir / "d.img", before);
        }
    }
}

// --json with list, info and check: one document that the JSON library parses,
// compared field by field with the text output of the same image, including a
// name that is not valid UTF-8 and therefore also carries its bytes in hex.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "examine_fixture.h"
#include "read/name_text.h"
#include "read/time_text.h"

using iwtest::field_number;
using iwtest::ImageBuilder;
using iwtest::run_tool;
using iwtest::TempDir;
using nlohmann::json;

namespace {

// sorts after the names beside it, so only its bytes are unusual
const std::string bad_name = "xbad\xff\xfe";

// Turns each pair of hex digits into one byte, so "fffe" becomes the two bytes 0xff 0xfe. An empty
// string gives an empty result, a last digit without a partner is left out, and std::stoi throws
// if a pair does not start with a hex digit.
std::string from_hex(const std::string &hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
    }
    return bytes;
}

// The stored bytes of a text field: its hex copy when it has one.
std::string raw_text(const json &object, const std::string &key) {
    // The hex copy has to win: where it exists, the plain string holds replacement characters and
    // the stored bytes can't be recovered from it.
    if (object.contains(key + "_hex")) {
        return from_hex(object[key + "_hex"].get<std::string>());
    }
    // The key must be present, since operator[] on a const json object does not insert a missing
    // one.
    return object[key].get<std::string>();
}

// The text listing's line for one JSON entry.
std::string list_line(const json &e) {
    // The size is read only for entries that are not directories, so a directory needs no size in
    // the document.
    std::string line =
        e["type"] == "dir" ? "<dir>" : std::to_string(e["size"].get<uint64_t>());
    // name_text gets the stored bytes, not the JSON string, so that it can show the invalid ones
    // as the text listing does.
    line += "\t" + name_text(raw_text(e, "path"));
    // Only the null case adds a newline. With a time, the text from time_text has to bring the
    // line's end itself, or the rebuilt listing would not match.
    line += e["time"].is_null() ? "\n" : "\t" + time_text(e["time"].get<int64_t>());
    return line;
}

void make_image(const std::string &path) {
    ImageBuilder image(64, 4096);
    iwtest::sample_tree(image);
    // The 9 bytes of content are the size the listing test expects. The file also raises the
    // sample tree's 4 files to the 5 expected from info.
    image.raw_file("docs", bad_name, "not utf-8");
    image.save(path);
}

}  // namespace

TEST(Json, ListingMatchesTheTextListing) {
    TempDir dir;
    make_image(dir / "t.img");
    auto text = run_tool({"-l", "t.img"}, dir.path());
    auto doc_run = run_tool({"-l", "--json", "t.img"}, dir.path());
    ASSERT_EQ(text.status, 0) << text.err;
    ASSERT_EQ(doc_run.status, 0) << doc_run.err;
    // parse throws on malformed input and on anything but whitespace after the document, so
    // getting past it shows that stdout held exactly one document.
    json doc = json::parse(doc_run.out);

    std::string rebuilt;
    // Entries are joined in document order, so the comparison below checks their order as well as
    // their fields.
    for (const json &e : doc["entries"]) {
        rebuilt += list_line(e);
    }
    rebuilt += "Creation time:\t" + time_text(doc["creation_time"].get<int64_t>());
    EXPECT_EQ(rebuilt, text.out);
    EXPECT_EQ(doc["path"], "/");
    EXPECT_TRUE(doc["errors"].empty());

    // The invalid name: a JSON string with a replacement, and its exact bytes.
    const json *bad = nullptr;
    // Picks out the entry with a hex name and checks that the others carry no hex path. The
    // pointer stays valid because doc is not changed afterwards.
    for (const json &e : doc["entries"]) {
        if (e.contains("name_hex")) {
            bad = &e;
        } else {
            EXPECT_FALSE(e.contains("path_hex")) << e;
        }
    }
    ASSERT_NE(bad, nullptr) << doc_run.out;
    EXPECT_EQ((*bad)["name_hex"], "78626164fffe");
    EXPECT_EQ((*bad)["path_hex"], "2f646f63732f78626164fffe");  // "/docs/xbad\xff\xfe"
    // Each of the two invalid bytes gets its own U+FFFD, which is ef bf bd in UTF-8.
    EXPECT_EQ((*bad)["name"], "xbad\xef\xbf\xbd\xef\xbf\xbd");
    EXPECT_EQ((*bad)["size"], 9);
}

TEST(Json, InfoMatchesTheTextInfo) {
    TempDir dir;
    make_image(dir / "t.img");
    auto text = run_tool({"-i", "t.img"}, dir.path());
    // The long option is used here and the short one above, so the two spellings are checked
    // against each other too.
    auto doc_run = run_tool({"--info", "--json", "t.img"}, dir.path());
    ASSERT_EQ(text.status, 0) << text.err;
    ASSERT_EQ(doc_run.status, 0) << doc_run.err;
    json doc = json::parse(doc_run.out);
    EXPECT_EQ(doc["format_version"]["major"], 2);
    EXPECT_EQ(doc["format_version"]["minor"], 0);
    EXPECT_EQ(doc["block_size"], field_number(text.out, "Block size"));
    EXPECT_EQ(doc["block_count"], field_number(text.out, "Block count"));
    EXPECT_EQ(doc["blocks_used"], field_number(text.out, "Blocks used"));
    EXPECT_EQ(doc["blocks_free"], field_number(text.out, "Blocks free"));
    // 4096 is the block size make_image builds with; the two have to change together.
    EXPECT_EQ(doc["bytes_used"], doc["blocks_used"].get<int64_t>() * 4096);
    EXPECT_EQ(doc["name_max"], 32);
    EXPECT_EQ(doc["file_max"], 2147483647);
    EXPECT_EQ(doc["attr_max"], 1022);
    EXPECT_EQ(doc["creation_time"], 1234567890);
    EXPECT_EQ(doc["files"], field_number(text.out, "Files"));
    EXPECT_EQ(doc["directories"], field_number(text.out, "Directories"));
    EXPECT_EQ(doc["content_bytes"], field_number(text.out, "Content bytes"));
    EXPECT_EQ(doc["files"], 5);
    std::string map;
    bool in_map = false;
    for (const std::string &line : iwtest::lines_of(text.out)) {
        if (in_map) {
            // Cuts the 10 characters of row label, as the JSON map is one string with the rows
            // joined and no labels.
            map += line.substr(10);
        }
        in_map = in_map || line.rfind("Block map", 0) == 0;
    }
    EXPECT_EQ(doc["block_map"], map);
    EXPECT_EQ(doc["block_map_legend"]["d"], "file data");
}

TEST(Json, CheckMatchesTheTextReport) {
    TempDir dir;
    {
        ImageBuilder image(64, 4096);
        iwtest::sample_tree(image);
        image.raw_file("/", "aaa", "x");  // out of order
        image.raw_file("/", bad_name, "x");
        image.raw_file("/", bad_name, "y");  // twice
        image.save(dir / "bad.img");
    }
    {
        // The sample tree alone, as the image that must give no problems.
        ImageBuilder image(64, 4096);
        iwtest::sample_tree(image);
        image.save(dir / "good.img");
    }
    for (const char *name : {"bad.img", "good.img"}) {
        SCOPED_TRACE(name);
        auto text = run_tool({"--check", name}, dir.path());
        auto doc_run = run_tool({"--check", "--json", name}, dir.path());
        // The statuses are compared with each other and not with a literal, as the loop covers
        // both a damaged and a good image.
        EXPECT_EQ(doc_run.status, text.status);
        json doc = json::parse(doc_run.out);
        EXPECT_EQ(doc["status"], text.status);
        auto lines = iwtest::lines_of(text.out);
        // The text has one line more than there are problems. For a good image that is 0 + 1, the
        // single ok line; otherwise the problem lines come first, in the order of the array. The
        // ASSERT also keeps lines[i] below within bounds.
        ASSERT_EQ(doc["problems"].size() + 1, lines.size()) << text.out;
        for (size_t i = 0; i < doc["problems"].size(); i++) {
            const json &p = doc["problems"][i];
            // A problem without a path names its place in "where" instead. Paths are taken as
            // stored bytes so that the comparison with bad_name can match.
            std::string where =
                p.contains("path") ? raw_text(p, "path") : p["where"].get<std::string>();
            // the text shows bytes that are not printable as \xNN
            EXPECT_NE(lines[i].find(p["message"].get<std::string>()), std::string::npos);
            // rfind with position 0 matches only at the start, so the line must open with the
            // problem's own status and a colon.
            EXPECT_EQ(lines[i].rfind(p["status"].get<std::string>() + ": ", 0), 0u)
                << lines[i];
            if (where == "/" + bad_name) {
                EXPECT_EQ(p["path_hex"], "2f78626164fffe");
            }
        }
        if (text.status == 0) {
            EXPECT_EQ(doc["result"], "ok");
            EXPECT_TRUE(doc["problems"].empty());
            EXPECT_EQ(
                lines[0],
                "ok: " + std::to_string(doc["files"].get<int>()) + " files, " +
                    std::to_string(doc["directories"].get<int>()) + " directories, " +
                    std::to_string(doc["blocks_used"].get<int>()) + " of 64 blocks used");
        } else {
            EXPECT_EQ(doc["result"], "damage");
            // A lower bound, since the image holds both a misplaced name and a repeated one, and
            // one defect may be reported more than once.
            EXPECT_GE(doc["problems"].size(), 2u);
        }
    }
}

TEST(Json, OptionsGoOnlyWithTheActionsThatTakeThem) {
    TempDir dir;
    make_image(dir / "t.img");
    // The first two rows give --json to actions that refuse it, and the last two do the same with
    // --path.
    const std::vector<std::vector<std::string>> refused = {
        {"-u", "out", "--json", "t.img"},
        {"-c", "src", "-s", "65536", "--json", "t.img"},
        {"-i", "--path", "/docs", "t.img"},
        {"--check", "--path", "/docs", "t.img"},
    };
    for (const auto &args : refused) {
        auto run = run_tool(args, dir.path());
        EXPECT_EQ(run.status, 1) << args[0];
        EXPECT_EQ(iwtest::lines_of(run.err).size(), 1u) << run.err;
        EXPECT_EQ(run.err.rfind("error: ", 0), 0u) << run.err;
        // A refused command line gives no JSON document even with --json, unlike an unreadable
        // image, which gives one.
        EXPECT_EQ(run.out, "");
    }
    // The refusal has to come before -u does any work, so its target must not have been created.
    EXPECT_FALSE(iwtest::file_exists(dir / "out"));
    auto help = run_tool({"--help"}, dir.path());
    EXPECT_EQ(help.status, 0);
    for (const char *option : {"--info", "--check", "--json", "--path"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
}

// An image that cannot be read still gives one document: the error line's
// text and status 1, from each action that takes --json.
TEST(Json, ImageThatCannotBeReadIsOneDocument) {
    TempDir dir;
    // 16384 zero bytes make a file that exists but holds no file system; missing.img is never
    // created. With three actions that makes six runs.
    iwtest::write_file(dir / "zero.img", std::string(16384, '\0'));
    for (const char *image : {"zero.img", "missing.img"}) {
        for (const char *action : {"-l", "-i", "--check"}) {
            SCOPED_TRACE(std::string(action) + " " + image);
            auto run = run_tool({action, "--json", image}, dir.path());
            EXPECT_EQ(run.status, 1);
            auto errors = iwtest::lines_of(run.err);
            ASSERT_EQ(errors.size(), 1u) << run.err;
            json doc = json::parse(run.out);
            EXPECT_EQ(doc["status"], 1);
            EXPECT_EQ(doc["image"], image);
            // The document holds the message without the "error: " prefix, so adding it must give
            // the stderr line exactly.
            EXPECT_EQ("error: " + doc["error"].get<std::string>(), errors[0]);
        }
    }
}

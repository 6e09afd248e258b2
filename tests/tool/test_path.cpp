// --path with list (text and JSON) and unpack: a file, a directory, the root
// and a path the image does not hold; unpack keeps the path inside the image
// under the destination and writes nothing else.
#include <dirent.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "examine_fixture.h"

using iwtest::ImageBuilder;
using iwtest::run_tool;
using iwtest::TempDir;

namespace {

// The docs entries that the tests name come from sample_tree; the css tree is added here. It nests
// a directory beside a file, so tests can tell a whole subtree from a single branch of it.
void make_image(const std::string &path) {
    ImageBuilder image(64, 4096);
    iwtest::sample_tree(image);
    image.mkdir("css");
    image.file("css/a.css", "a{}");
    image.time4("css/a.css", 1600000000u);
    image.mkdir("css/sub");
    // Longer than 4096 bytes, so the content check in the unpack test covers more than a short
    // file.
    image.file("css/sub/b.css", std::string(5000, 'b'));
    image.save(path);
}

// The lines of the full listing whose path is `path` or lies below it.
std::string lines_under(const std::string &listing, const std::string &path) {
    std::string picked;
    for (const std::string &line : iwtest::lines_of(listing)) {
        size_t tab = line.find('\t');
        // A line without a tab has no path field and cannot belong to an entry.
        if (tab == std::string::npos) {
            continue;
        }
        std::string rest = line.substr(tab + 1);
        // The path is the second field. When no tab follows it, find gives npos and substr takes
        // the rest of the line, so entries with and without further fields both work.
        std::string entry = rest.substr(0, rest.find('\t'));
        // The added slash keeps the match to whole path components: "/css" picks "/css/a.css" but
        // would not pick "/css2".
        if (entry == path || entry.rfind(path + "/", 0) == 0) {
            picked += line + "\n";
        }
    }
    return picked;
}

// Relative paths of everything below `root`, directories ending in "/".
void tree_of(const std::string &root, const std::string &rel,
             std::set<std::string> *out) {
    DIR *d = opendir((root + "/" + rel).c_str());
    // A fatal gtest assertion needs a function returning void, which is why the result goes out
    // through a pointer.
    ASSERT_NE(d, nullptr) << rel;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        // Following these two would recurse into the same directory or climb out of root.
        if (name == "." || name == "..") {
            continue;
        }
        std::string child = rel.empty() ? name : rel + "/" + name;
        if (e->d_type == DT_DIR) {
            out->insert(child + "/");
            tree_of(root, child, out);
        } else {
            out->insert(child);
        }
    }
    closedir(d);
}

}  // namespace

// The full listing serves as the reference: each --path run must print exactly its lines for that
// entry, in the same order, and the JSON must name the same paths.
TEST(Path, ListShowsThatEntryOrSubtreeOnly) {
    TempDir dir;
    make_image(dir / "t.img");
    auto full = run_tool({"-l", "t.img"}, dir.path());
    ASSERT_EQ(full.status, 0) << full.err;
    struct Case {
        std::string given;
        std::string shown;  // the entry as the listing names it; "" for the root
    };
    // "css/sub/" lacks the leading slash and has a trailing one, yet must act like "/css/sub".
    // Both "/" and the empty path stand for the root.
    for (const Case &c :
         {Case{"/docs/readme.txt", "/docs/readme.txt"}, Case{"/css", "/css"},
          Case{"css/sub/", "/css/sub"}, Case{"/", ""}, Case{"", ""}}) {
        SCOPED_TRACE(c.given);
        auto run = run_tool({"-l", "t.img", "--path", c.given}, dir.path());
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "");
        if (c.shown.empty()) {
            EXPECT_EQ(run.out, full.out);
        } else {
            EXPECT_EQ(run.out, lines_under(full.out, c.shown));
            // Without this, a path that matched nothing would pass, as both sides would be empty.
            EXPECT_FALSE(run.out.empty());
        }
        // JSON names the same entries in the same order
        auto doc_run = run_tool({"-l", "--json", "t.img", "--path", c.given}, dir.path());
        EXPECT_EQ(doc_run.status, 0) << doc_run.err;
        auto doc = nlohmann::json::parse(doc_run.out);
        std::string paths;
        for (const auto &e : doc["entries"]) {
            paths += e["path"].get<std::string>() + "\n";
        }
        std::string expected;
        for (const std::string &line :
             iwtest::lines_of(c.shown.empty() ? full.out : run.out)) {
            size_t tab = line.find('\t');
            // This line of the full listing is not an entry, so it has no counterpart in the JSON
            // array.
            if (line.rfind("Creation time:", 0) != 0) {
                std::string rest = line.substr(tab + 1);
                // Takes the path field as lines_under does. Joining the paths in sequence makes
                // the comparison check order as well as content.
                expected += rest.substr(0, rest.find('\t')) + "\n";
            }
        }
        EXPECT_EQ(paths, expected);
    }
}

TEST(Path, UnpackKeepsThePathInsideTheImage) {
    TempDir dir;
    make_image(dir / "t.img");
    struct Case {
        std::string given;
        std::set<std::string> expected;
    };
    // For "/css/sub/b.css" the parents css/ and css/sub/ must appear, but not css/a.css, which
    // lies beside the requested branch.
    const Case cases[] = {
        {"/css", {"css/", "css/a.css", "css/sub/", "css/sub/b.css"}},
        {"/css/sub/b.css", {"css/", "css/sub/", "css/sub/b.css"}},
        {"docs/readme.txt", {"docs/", "docs/readme.txt"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.given);
        // A fresh destination for each case, so files from an earlier one cannot show up in the
        // set.
        TempDir out;
        auto run = run_tool({"-u", out / "dest", "t.img", "--path", c.given}, dir.path());
        EXPECT_EQ(run.status, 0) << run.err;
        std::set<std::string> got;
        tree_of(out / "dest", "", &got);
        // Comparing whole sets fails on an extra file as well as on a missing one.
        EXPECT_EQ(got, c.expected);
    }
    TempDir out;
    auto run =
        run_tool({"-u", out / "dest", "t.img", "--path", "/css/sub/b.css"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(iwtest::read_file(out / "dest/css/sub/b.css"), std::string(5000, 'b'));

    // the root is the whole image, as without --path
    TempDir whole, rooted;
    ASSERT_EQ(run_tool({"-u", whole / "d", "t.img"}, dir.path()).status, 0);
    ASSERT_EQ(run_tool({"-u", rooted / "d", "t.img", "--path", "/"}, dir.path()).status,
              0);
    std::set<std::string> a, b;
    tree_of(whole / "d", "", &a);
    tree_of(rooted / "d", "", &b);
    EXPECT_EQ(a, b);
    // Two empty trees would also be equal; a file deep in the image shows that something was
    // unpacked.
    EXPECT_EQ(a.count("docs/deep/big.bin"), 1u);
}

TEST(Path, MissingPathIsOneLineAndStatusOne) {
    TempDir dir;
    make_image(dir / "t.img");
    // A missing name in the root, a path that goes on below a regular file, and a missing name in
    // a directory that exists.
    for (const char *missing : {"/nope", "/docs/readme.txt/below", "/css/none.css"}) {
        SCOPED_TRACE(missing);
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"-l", "t.img", "--path", missing},
              std::vector<std::string>{"-l", "--json", "t.img", "--path", missing},
              std::vector<std::string>{"-u", "dest", "t.img", "--path", missing}}) {
            auto run = run_tool(args, dir.path());
            EXPECT_EQ(run.status, 1);
            // Only the second argument list has --json in this position; the other two have the
            // image or the destination there.
            if (args[1] == "--json") {
                // the document says what the error line says
                auto doc = nlohmann::json::parse(run.out);
                EXPECT_EQ(doc["error"],
                          std::string("'") + missing + "' is not in the image");
                EXPECT_EQ(doc["status"], 1);
            } else {
                EXPECT_EQ(run.out, "");
            }
            auto lines = iwtest::lines_of(run.err);
            // Has to be fatal, since the next check reads lines[0], which does not exist when
            // nothing was printed.
            ASSERT_EQ(lines.size(), 1u) << run.err;
            EXPECT_EQ(lines[0],
                      std::string("error: '") + missing + "' is not in the image");
        }
        // A refused unpack must not even create its destination directory.
        EXPECT_FALSE(iwtest::file_exists(dir / "dest"));
    }
}

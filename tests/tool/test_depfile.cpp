// The dependency file of create and add, read back by Make's rules: it names
// the image and exactly the host files and directories packed (the list
// file with -T), whatever characters their names hold, and appears only
// when the image was written.
#include <gtest/gtest.h>

#include <set>

#include "actions/depfile.h"
#include "run_tool.h"

using iwtest::file_exists;
using iwtest::read_file;
using iwtest::run_tool;
using iwtest::TempDir;
using iwtest::ToolRun;
using iwtest::write_file;

namespace {

// What parse_rule hands back. The target has lost its colon, and the inputs are a set, so
// comparisons ignore order and an input named twice looks the same as one named once.
struct Rule {
    std::string target;
    std::set<std::string> inputs;
};

// Reads one rule as GNU Make does: words split at unescaped blanks; an odd
// run of backslashes before a blank or "#" escapes it (the run halved), "$$"
// is "$", any other backslash stays.
Rule parse_rule(const std::string &text) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    for (size_t i = 0; i < text.size();) {
        char c = text[i];
        if (c == '\\') {
            // The whole run of backslashes is measured first, because its meaning depends on the
            // character after it. A run that ends the text gets '\0' as its next character and so
            // is kept as it stands.
            size_t n = 0;
            while (i + n < text.size() && text[i + n] == '\\') {
                n++;
            }
            char next = i + n < text.size() ? text[i + n] : '\0';
            if (next == ' ' || next == '\t' || next == '#') {
                // Three backslashes and a blank give one backslash and a literal blank. With an
                // even run only the halved backslashes are added, and the blank or "#" is left for
                // the next turn of the loop, where a blank ends the word.
                word.append(n / 2, '\\');
                in_word = true;
                i += n;
                if (n % 2 == 1) {
                    word.push_back(next);
                    i++;
                }
                continue;
            }
            word.append(n, '\\');
            in_word = true;
            i += n;
            continue;
        }
        // Pairs are taken before the checks below, so only a lone "$" reaches them.
        if (c == '$' && i + 1 < text.size() && text[i + 1] == '$') {
            word.push_back('$');
            in_word = true;
            i += 2;
            continue;
        }
        // These expectations don't stop the parse: the character is reported and then kept as part
        // of the word.
        EXPECT_NE(c, '#') << "unescaped # starts a comment";
        EXPECT_NE(c, '$') << "unescaped $ starts a variable";
        // A newline separates words just as a blank does, so the text must hold a single rule. A
        // backslash before a newline is not read as a continuation but stays in the word.
        if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word) {
                words.push_back(word);
            }
            word.clear();
            in_word = false;
        } else {
            word.push_back(c);
            in_word = true;
        }
        i++;
    }
    // The last word has no separator after it when the text lacks a final newline, as in the "t: "
    // strings of MakeRuleWord.
    if (in_word) {
        words.push_back(word);
    }
    Rule rule;
    // The colon must touch the target: "img: a" parses, "img : a" fails. back() is valid because a
    // word is stored only once it holds a character. On failure the returned rule is empty.
    if (words.empty() || words[0].back() != ':') {
        ADD_FAILURE() << "no target in: " << text;
        return rule;
    }
    rule.target = words[0].substr(0, words[0].size() - 1);
    rule.inputs.insert(words.begin() + 1, words.end());
    return rule;
}

// Each path is checked twice: against the exact escaped spelling, and by parsing that spelling
// back to the path.
TEST(MakeRuleWord, EscapesWhatMakeAndNinjaRead) {
    struct Case {
        const char *path;
        const char *word;
    };
    for (const Case &c :
         {Case{"plain/path.txt", "plain/path.txt"}, Case{"a b", "a\\ b"},
          Case{"tab\there", "tab\\\there"}, Case{"x#y", "x\\#y"}, Case{"$HOME", "$$HOME"},
          Case{"back\\slash", "back\\slash"}, Case{"two\\ words", "two\\\\\\ words"},
          Case{"colon:ok%", "colon:ok%"}}) {
        std::string word;
        ASSERT_TRUE(make_rule_word(c.path, &word)) << c.path;
        EXPECT_EQ(word, c.word) << c.path;
        EXPECT_EQ(parse_rule("t: " + word).inputs, std::set<std::string>{c.path});
    }
    std::string word;
    // Both paths are refused. A newline would split the word, and a trailing backslash would
    // escape the blank that separates it from the next input.
    EXPECT_FALSE(make_rule_word("line\nend", &word));
    EXPECT_FALSE(make_rule_word("ends\\", &word));
}

class Depfile : public ::testing::Test {
  protected:
    void SetUp() override {
        // "empty #dir" gets no file, so it can appear among the inputs only if directories are
        // named in their own right.
        for (const char *d : {"src/sub dir/deeper", "src/empty #dir", "src/.git"}) {
            iwtest::make_dirs(dir / d);
        }
        for (const char *f : {"top.txt", "sub dir/a b.txt", "sub dir/deeper/$x#1",
                              "sub dir/back\\ slash", "skip.tmp", ".git/config"}) {
            write_file(dir / ("src/" + std::string(f)), f);
        }
    }
    // An empty name stands for the packed root itself: {"", "top.txt"} gives "src" and
    // "src/top.txt".
    std::set<std::string> under_src(std::initializer_list<const char *> names) {
        std::set<std::string> paths;
        for (const char *n : names) {
            paths.insert(std::string("src") + (*n ? "/" : "") + n);
        }
        return paths;
    }
    TempDir dir;
};

TEST_F(Depfile, CreateNamesEveryFileAndDirectoryPacked) {
    ToolRun r = run_tool({"-c", "src", "-s", "256K", "-q", "--exclude", "*.tmp",
                          "--depfile", "out/my image.d", "my image.img"},
                         dir.path());
    ASSERT_EQ(r.status, 1) << "the depfile's directory does not exist";
    EXPECT_NE(r.err.find("couldn't write dependency file 'out/my image.d'"),
              std::string::npos)
        << r.err;
    iwtest::make_dirs(dir / "out");
    // The same command succeeds once "out" exists, so the missing directory was what failed the
    // first run.
    r = run_tool({"-c", "src", "-s", "256K", "-q", "--exclude", "*.tmp", "--depfile",
                  "out/my image.d", "my image.img"},
                 dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    Rule rule = parse_rule(read_file(dir / "out/my image.d"));
    EXPECT_EQ(rule.target, "my image.img");
    // skip.tmp is absent because of the pattern, while .git is absent without any option naming
    // it.
    EXPECT_EQ(rule.inputs,
              under_src({"", "top.txt", "sub dir", "sub dir/a b.txt", "sub dir/deeper",
                         "sub dir/deeper/$x#1", "sub dir/back\\ slash", "empty #dir"}));
}

TEST_F(Depfile, ListModeNamesTheListAndItsFiles) {
    write_file(dir / "files.txt", "/top.txt\n/sub dir/a b.txt\n");
    ToolRun r = run_tool(
        {"-c", "src", "-T", "files.txt", "-s", "256K", "-q", "--depfile", "img.d", "img"},
        dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    Rule rule = parse_rule(read_file(dir / "img.d"));
    EXPECT_EQ(rule.target, "img");
    // No directory is expected here, not even "src", unlike in the walk. The list file is named as
    // given on the command line, outside "src".
    std::set<std::string> expected = under_src({"top.txt", "sub dir/a b.txt"});
    expected.insert("files.txt");
    EXPECT_EQ(rule.inputs, expected);
}

TEST_F(Depfile, AddNamesWhatItAddedAndFailuresWriteNone) {
    ASSERT_EQ(run_tool({"-c", "src", "-s", "256K", "-q", "img"}, dir.path()).status, 0);
    iwtest::make_dirs(dir / "more");
    write_file(dir / "more/new.txt", "new");
    ToolRun r = run_tool({"-A", "more", "-q", "--depfile", "add.d", "img"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    Rule rule = parse_rule(read_file(dir / "add.d"));
    EXPECT_EQ(rule.target, "img");
    // Only what this run read is named; the files of "src", already in the image, are not.
    EXPECT_EQ(rule.inputs, (std::set<std::string>{"more", "more/new.txt"}));

    // Too small: no image, so no dependency file, and an old one is kept.
    write_file(dir / "old.d", "old");
    // 8K in blocks of 4K leaves two blocks for the whole tree.
    r = run_tool(
        {"-c", "src", "-s", "8K", "-b", "4K", "-q", "--depfile", "old.d", "small"},
        dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(dir / "old.d"), "old");
    // With "-" in place of an image name, the run fails and no dependency file may appear.
    r = run_tool({"-c", "src", "-s", "256K", "-q", "--depfile", "new.d", "-"},
                 dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(file_exists(dir / "new.d"));
    // Listing packs nothing, so the option is refused with an error rather than ignored.
    r = run_tool({"-l", "--depfile", "new.d", "img"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("list does not take --depfile"), std::string::npos) << r.err;
}

}  // namespace

// Printed names: the escaping of control bytes, backslashes and malformed
// UTF-8, and its use by list, unpack's progress lines and error messages,
// while unpack still creates host files under the stored names.
#include <gtest/gtest.h>

#include "image_builder.h"
#include "read/name_text.h"
#include "run_tool.h"

using iwtest::ImageBuilder;
using iwtest::read_file;
using iwtest::run_tool;
using iwtest::TempDir;

TEST(NameEscape, NamesToPrintedForm) {
    const struct {
        std::string name, printed;
    } cases[] = {
        {"plain name.txt", "plain name.txt"},
        {"\x1b[1A\x1b[2Kevil", "\\033[1A\\033[2Kevil"},
        {"x\n999\tfake.txt\t", "x\\012999\\011fake.txt\\011"},
        {"cr\rbs\b", "cr\\015bs\\010"},
        {std::string("nul\0", 4), "nul\\000"},
        {"del\x7f", "del\\177"},
        {"back\\slash", "back\\\\slash"},
        {"\\012", "\\\\012"},                          // text that looks escaped
        {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80",  // 2-, 3- and 4-byte UTF-8
         "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80"},
        {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},              // U+00A0: past the C1 range
        {"csi\xc2\x9b", "csi\\302\\233"},              // U+009B, a C1 control
        {"raw\x9b", "raw\\233"},                       // lone continuation byte
        {"cut\xe6\x97", "cut\\346\\227"},              // sequence cut short
        {"\xc3(", "\\303("},                           // lead byte without continuation
        {"\xc0\xaf", "\\300\\257"},                    // overlong "/"
        {"\xed\xa0\x80", "\\355\\240\\200"},           // surrogate
        {"\xf4\x90\x80\x80", "\\364\\220\\200\\200"},  // past U+10FFFF
        {"\xff\xfe", "\\377\\376"},
        {"\\", "\\\\"},  // nothing but a backslash
        {"a\x01"
         "b\xc3\xa9\x01",
         "a\\001b\xc3\xa9\\001"},  // plain runs between escapes
    };
    for (const auto &c : cases) {
        EXPECT_EQ(name_text(c.name), c.printed) << c.printed;
        // appended, as a listing builds its lines: the text before stays
        std::string line = "12\t/d\\";
        append_name_text(line, c.name);
        EXPECT_EQ(line, "12\t/d\\" + c.printed) << c.printed;
    }
}

TEST(NameEscape, ListUnpackAndErrorsPrintEscapedNames) {
    TempDir dir;
    const std::string evil = "\x1b[1A\x1b[2Kevil";
    const std::string forged = "x\n999\tfake.txt\t";
    {
        ImageBuilder image;
        image.raw_file("/", evil, "e");
        image.raw_file("/", forged, "f");
        image.mkdir("d\r");
        image.raw_file("d\r", "x/y\x07", "refused");  // refused: holds "/"
        image.save(dir / "n.img");
    }
    auto list = run_tool({"-l", "n.img"}, dir.path());
    EXPECT_EQ(list.status, 1);
    EXPECT_EQ(list.out,
              "1\t/\\033[1A\\033[2Kevil\n"
              "<dir>\t/d\\015\n"
              "7\t/d\\015/x/y\\007\n"
              "1\t/x\\012999\\011fake.txt\\011\n")
        << list.out;
    EXPECT_EQ(list.err.find_first_of("\x1b\r\x07"), std::string::npos) << list.err;
    EXPECT_NE(list.err.find("damage: /d\\015/x/y\\007: name contains '/'"),
              std::string::npos)
        << list.err;

    auto unpack = run_tool({"-u", "out", "n.img"}, dir.path());
    EXPECT_EQ(unpack.status, 1);
    EXPECT_NE(unpack.out.find("\\033[1A\\033[2Kevil\t > ./out/\\033[1A\\033[2Kevil\t"
                              "size: 1 Bytes\n"),
              std::string::npos)
        << unpack.out;
    EXPECT_NE(unpack.out.find("x\\012999\\011fake.txt\\011\t > "), std::string::npos)
        << unpack.out;
    for (const std::string *text : {&unpack.out, &unpack.err}) {
        EXPECT_EQ(text->find_first_of("\x1b\r\x07"), std::string::npos) << *text;
    }
    EXPECT_NE(unpack.err.find("damage: /d\\015/x/y\\007: name contains '/'"),
              std::string::npos)
        << unpack.err;
    // Check's lines escape the same bytes.
    auto check = run_tool({"--check", "n.img"}, dir.path());
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out.find_first_of("\x1b\r\x07"), std::string::npos) << check.out;
    EXPECT_NE(check.out.find("damage: /d\\015/x/y\\007: name contains '/'\n"),
              std::string::npos)
        << check.out;
    // The host files carry the names as stored.
    EXPECT_EQ(read_file(dir / ("out/" + evil)), "e");
    EXPECT_EQ(read_file(dir / ("out/" + forged)), "f");
}

// Replays every image under tests/fuzz/corpus/ and tests/fuzz/regressions/
// through the two fuzz targets, compiled here like the rest of the tests (so
// both the Release and the sanitizer build replay them), and a fixed set of
// damaged copies of each seed: flipped bits, overwritten words and cut
// images. A target reports a broken rule as text; a crash ends the test.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../fuzz/mount_target.h"
#include "../fuzz/tool_target.h"
#include "fs_tree.h"

namespace {

struct Input {
    std::string name;  // test name: directory and file, letters and digits only
    std::string path;
};

void PrintTo(const Input &in, std::ostream *os) {
    *os << in.path;
}

std::vector<Input> inputs_in(const std::string &sub) {
    std::vector<Input> v;
    std::string dir = std::string(IW_SOURCE_DIR) + "/tests/fuzz/" + sub;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string file = e->d_name;
            if (file[0] == '.' || file.compare(0, 6, "README") == 0) {
                continue;
            }
            std::string name = sub + "_" + file;
            for (char &c : name) {
                if (!isalnum((unsigned char)c)) {
                    c = '_';
                }
            }
            v.push_back({name, dir + "/" + file});
        }
        closedir(d);
    }
    std::sort(v.begin(), v.end(),
              [](const Input &a, const Input &b) { return a.name < b.name; });
    return v;
}

std::vector<Input> all_inputs() {
    std::vector<Input> v = inputs_in("corpus");
    std::vector<Input> r = inputs_in("regressions");
    v.insert(v.end(), r.begin(), r.end());
    return v;
}

std::vector<uint8_t> load(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Both targets on one input; "" or what went wrong.
std::string replay(const std::vector<uint8_t> &data, bool tool) {
    // The messages on standard output are dropped; standard error is kept
    // so that a sanitizer report of a crash is seen.
    iwtest::QuietStdout out;
    std::string v = iwfuzz::mount_one(data.data(), data.size());
    if (v.empty() && tool) {
        v = iwfuzz::tool_one(data.data(), data.size());
    }
    return v;
}

class FuzzReplay : public ::testing::TestWithParam<Input> {};

TEST_P(FuzzReplay, StoredInputBreaksNoRule) {
    std::vector<uint8_t> data = load(GetParam().path);
    EXPECT_EQ(replay(data, true), "") << GetParam().path;
}

// 400 damaged copies of each stored input go through the mount target and
// every eighth also through the tool.
TEST_P(FuzzReplay, DamagedCopiesBreakNoRule) {
    const std::vector<uint8_t> seed = load(GetParam().path);
    if (seed.size() < 2 * iwfuzz::kBlockSize) {
        GTEST_SKIP() << "smaller than two blocks";
    }
    iwtest::Rng rng(std::hash<std::string>()(GetParam().name));
    for (int i = 0; i < 400; i++) {
        std::vector<uint8_t> d = seed;
        switch (i % 4) {
            case 0:  // flip a few bits
                for (int n = rng.range(1, 8); n > 0; n--) {
                    d[rng.below((uint32_t)d.size())] ^= (uint8_t)(1u << rng.below(8));
                }
                break;
            case 1: {  // overwrite a word with a small or an extreme value
                size_t at = rng.below((uint32_t)d.size() - 4) & ~(size_t)3;
                uint32_t v = rng.chance(50) ? rng.below(64) : 0xffffffffu - rng.below(4);
                for (int b = 0; b < 4; b++) {
                    d[at + (size_t)b] = (uint8_t)(v >> (8 * b));
                }
                break;
            }
            case 2: {  // copy one block over another
                size_t blocks = d.size() / iwfuzz::kBlockSize;
                size_t from = rng.below((uint32_t)blocks),
                       to = rng.below((uint32_t)blocks);
                std::copy_n(seed.begin() + (long)(from * iwfuzz::kBlockSize),
                            iwfuzz::kBlockSize,
                            d.begin() + (long)(to * iwfuzz::kBlockSize));
                break;
            }
            default:  // cut the image short
                d.resize(rng.range(2 * iwfuzz::kBlockSize, (uint32_t)d.size()));
                break;
        }
        std::string v = replay(d, i % 8 == 0);
        if (!v.empty()) {
            ADD_FAILURE() << GetParam().path << ", damaged copy " << i << ": " << v;
            break;
        }
    }
}

// Images create wrote, mutated as flash goes bad: bytes changed, two blocks
// swapped (a relocation gone wrong), a block zeroed or left erased. Every
// copy goes through both targets, so each read action meets each mutation.
class CreatedImageMutations : public ::testing::TestWithParam<Input> {};

TEST_P(CreatedImageMutations, BreakNoRule) {
    const std::vector<uint8_t> seed = load(GetParam().path);
    const size_t bs = iwfuzz::kBlockSize;
    ASSERT_GE(seed.size(), 2 * bs) << GetParam().path;
    const uint32_t blocks = (uint32_t)(seed.size() / bs);
    iwtest::Rng rng(std::hash<std::string>()(GetParam().name) ^ 0x5eed);
    for (int i = 0; i < 120; i++) {
        std::vector<uint8_t> d = seed;
        switch (i % 3) {
            case 0:  // a few bytes take any value
                for (int n = rng.range(1, 4); n > 0; n--) {
                    d[rng.below((uint32_t)d.size())] = (uint8_t)rng.below(256);
                }
                break;
            case 1: {  // two blocks change places
                size_t a = rng.below(blocks), b = rng.below(blocks);
                std::swap_ranges(d.begin() + (long)(a * bs),
                                 d.begin() + (long)((a + 1) * bs),
                                 d.begin() + (long)(b * bs));
                break;
            }
            default: {  // a block reads all zeros or all ones
                size_t a = rng.below(blocks);
                std::fill_n(d.begin() + (long)(a * bs), bs, rng.chance(50) ? 0x00 : 0xff);
                break;
            }
        }
        std::string v = replay(d, true);
        if (!v.empty()) {
            ADD_FAILURE() << GetParam().path << ", mutated copy " << i << ": " << v;
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, FuzzReplay, ::testing::ValuesIn(all_inputs()),
                         [](const ::testing::TestParamInfo<Input> &info) {
                             return info.param.name;
                         });

// The seeds create wrote (the others are made by the core directly).
std::vector<Input> created_inputs() {
    std::vector<Input> v;
    for (const Input &in : inputs_in("corpus")) {
        if (in.name.compare(0, 14, "corpus_create_") == 0) {
            v.push_back(in);
        }
    }
    return v;
}

INSTANTIATE_TEST_SUITE_P(Created, CreatedImageMutations,
                         ::testing::ValuesIn(created_inputs()),
                         [](const ::testing::TestParamInfo<Input> &info) {
                             return info.param.name;
                         });

}  // namespace

// Info. Block figures come from the core's own walks (lfs_fs_size for the
// count, lfs_fs_traverse and the metadata-list walk for the map); file and
// directory figures from the check's reading of the whole image, whose
// damage info reports in check's words. Read-only mount.
#include "actions/info.h"

#include <cinttypes>
#include <cstdio>

#include "actions/check.h"
#include "cli/number_text.h"
#include "cli/options.h"
#include "image/flash.h"
#include "image/fs_lifecycle.h"
#include "read/json_out.h"
#include "read/time_text.h"

namespace {

// Prints the figures of one image as text or JSON, with a map of its blocks. action_info gathers
// everything into an InfoFacts first and hands it to one of the two printers, which read it
// without touching the file system. The block survey is taken from the check's report rather than
// made again, so both tell of the same walk. If the superblock or the survey fails, the printers
// are not reached, since they use the survey's size as a valid count; an error takes their place.
// Damage lines go to standard error in either case.
constexpr size_t map_width = 64;

// use repeats totals.use for short access; block_size and block_count are 64-bit copies of the
// configuration, so products of the two don't wrap at 32 bits.
struct InfoFacts {
    lfs_superblock_t superblock = {};
    BlockUse use;
    CheckReport totals;
    StoredTime created;
    uint64_t block_size = 0;
    uint64_t block_count = 0;
};

// A whole of 0 gives 0 instead of dividing by it. 3 of 128 blocks is 2.34375, printed as 2.3.
double percent(uint64_t part, uint64_t whole) {
    return whole == 0 ? 0.0 : (double)part * 100.0 / (double)whole;
}

void print_text(const InfoFacts &f) {
    // The survey's size is signed; action_info has ruled out a survey error before this cast.
    uint64_t used = (uint64_t)f.use.size;
    uint64_t free_blocks = f.block_count - used;
    const lfs_superblock_t &sb = f.superblock;
    // The major version is in the upper 16 bits and the minor in the lower: 0x00020001 prints as
    // 2.1.
    std::printf("Format version:     %" PRIu32 ".%" PRIu32 "\n", sb.version >> 16,
                sb.version & 0xffff);
    std::printf("Block size:         %" PRIu64 " bytes\n", f.block_size);
    std::printf("Block count:        %" PRIu64 " (%s)\n", f.block_count,
                bytes_and_size(f.block_count * f.block_size).c_str());
    std::printf("Blocks used:        %" PRIu64 " (%s, %.1f%%)\n", used,
                bytes_and_size(used * f.block_size).c_str(),
                percent(used, f.block_count));
    std::printf("Blocks free:        %" PRIu64 " (%s, %.1f%%)\n", free_blocks,
                bytes_and_size(free_blocks * f.block_size).c_str(),
                percent(free_blocks, f.block_count));
    std::printf("Name limit:         %" PRIu32 " bytes\n", sb.name_max);
    std::printf("File limit:         %" PRIu32 " bytes\n", sb.file_max);
    std::printf("Attribute limit:    %" PRIu32 " bytes\n", sb.attr_max);
    if (!f.created.present) {
        std::printf("Creation time:      none\n");
    } else {
        std::printf("Creation time:      %s",
                    time_text((int64_t)f.created.value).c_str());
    }
    std::printf("Files:              %" PRIu64 "\n", f.totals.files);
    std::printf("Directories:        %" PRIu64 "\n", f.totals.directories);
    // human_size may give an empty text, and then the brackets are left out as well.
    std::string content_human = human_size(f.totals.content_bytes);
    std::printf("Content bytes:      %" PRIu64 "%s\n", f.totals.content_bytes,
                content_human.empty() ? "" : (" (" + content_human + ")").c_str());
    std::printf(
        "Block map (S superblock pair, m other metadata, d file data, . free):\n");
    std::string map = block_map_text(f.use);
    // Each row starts with the number of its first block. A map of 150 blocks gives rows at 0, 64
    // and 128, the last with 22 characters, as substr stops at the end.
    for (size_t at = 0; at < map.size(); at += map_width) {
        std::printf("%8zu  %s\n", at, map.substr(at, map_width).c_str());
    }
}

void print_document(const InfoFacts &f) {
    uint64_t used = (uint64_t)f.use.size;
    uint64_t free_blocks = f.block_count - used;
    Json d;
    put_text(d, "image", tool_settings.image_path);
    d["format_version"] = {{"major", f.superblock.version >> 16},
                           {"minor", f.superblock.version & 0xffff}};
    d["block_size"] = f.block_size;
    d["block_count"] = f.block_count;
    d["blocks_used"] = used;
    d["blocks_free"] = free_blocks;
    d["bytes_used"] = used * f.block_size;
    d["bytes_free"] = free_blocks * f.block_size;
    d["percent_used"] = percent(used, f.block_count);
    d["name_max"] = f.superblock.name_max;
    d["file_max"] = f.superblock.file_max;
    d["attr_max"] = f.superblock.attr_max;
    d["creation_time"] = time_json(f.created);
    d["files"] = f.totals.files;
    d["directories"] = f.totals.directories;
    d["content_bytes"] = f.totals.content_bytes;
    d["block_map"] = block_map_text(f.use);
    d["block_map_legend"] = {{"S", "superblock pair"},
                             {"m", "other metadata"},
                             {"d", "file data"},
                             {".", "free"}};
    // Only damage is listed, so an image that needs nothing but repair shows no problems here and
    // status 0, in step with action_info's exit status.
    Json problems = Json::array();
    for (const Damage &p : f.totals.problems) {
        if (p.severity == Severity::damage) {
            problems.push_back(damage_json(p));
        }
    }
    d["problems"] = problems;
    d["status"] = problems.empty() ? 0 : 1;
    print_json(d);
}

}  // namespace

// One character for each block, so an index in the text is a block number; both printers use the
// same map.
std::string block_map_text(const BlockUse &use) {
    std::string map(use.in_use.size(), '.');
    for (size_t b = 0; b < map.size(); b++) {
        // The order of the tests decides: blocks 0 and 1 come before other metadata, and metadata
        // before in use, because a metadata block that is also in use would otherwise show as d.
        if (b < 2 && (use.in_use[b] || use.metadata[b])) {
            map[b] = 'S';
        } else if (use.metadata[b]) {
            map[b] = 'm';
        } else if (use.in_use[b]) {
            map[b] = 'd';
        }
    }
    return map;
}

int action_info() {
    if (!load_and_mount_read_only()) {
        return 1;
    }
    InfoFacts f;
    f.block_size = fs_config.block_size;
    f.block_count = fs_config.block_count;
    // A failure is only noted here, so that the check still runs and its damage lines can explain
    // the error reported below.
    bool ok = read_superblock(&fs_instance, &f.superblock);
    f.totals = check_image(&fs_instance);
    f.use = f.totals.use;
    if (!ok || f.use.error != 0) {
        // A superblock that can't be read takes precedence and is given as LFS_ERR_CORRUPT;
        // otherwise the number is the survey's own error.
        std::string text =
            "can't survey image file '" + tool_settings.image_path + "' (error " +
            std::to_string(ok ? f.use.error : LFS_ERR_CORRUPT) + "); try --check";
        Json problems = Json::array();
        for (const Damage &p : f.totals.problems) {
            if (p.severity == Severity::damage) {
                print_damage_line(p, stderr);
                problems.push_back(damage_json(p));
            }
        }
        std::fprintf(stderr, "error: %s\n", text.c_str());
        // With JSON asked for, standard output still gets a document on failure, with error,
        // problems and status in place of the figures.
        if (tool_settings.json_output) {
            Json d;
            put_text(d, "image", tool_settings.image_path);
            d["error"] = text;
            d["problems"] = problems;
            d["status"] = 1;
            print_json(d);
        }
        fs_unmount();
        return 1;
    }
    f.created = root_creation_time(&fs_instance);
    bool damaged = false;
    for (const Damage &p : f.totals.problems) {
        if (p.severity == Severity::damage) {
            // Sent to standard error, so the JSON document on standard output can still be parsed.
            print_damage_line(p, stderr);
            damaged = true;
        }
    }
    if (tool_settings.json_output) {
        print_document(f);
    } else {
        print_text(f);
    }
    fs_unmount();
    // Repairs don't count: an image with just an orphan gives 0 here but 2 from the check action.
    return damaged ? 1 : 0;
}

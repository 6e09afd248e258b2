// Listing: depth first, each directory's line before its contents, in the
// order the core returns entries, through the one image walk. Each damage
// the walk meets is one line on standard error, worded as check words it;
// damaged entries are listed and not followed, and the status is then 1.
#include "actions/list.h"

#include <charconv>
#include <cstdio>
#include <string>

#include "cli/options.h"
#include "image/flash.h"
#include "image/fs_lifecycle.h"
#include "read/entry_path.h"
#include "read/image_tree.h"
#include "read/name_text.h"
#include "read/time_text.h"

namespace {

// The listing's lines not yet on standard output: written in a few large
// writes (when full and at the end), in the order they were made.
std::string listing_text;
constexpr size_t listing_flush_size = (size_t)1 << 16;

void flush_listing() {
    if (!listing_text.empty()) {
        std::fwrite(listing_text.data(), 1, listing_text.size(), stdout);
        listing_text.clear();
    }
}

class TextListing : public TreeVisitor {
  public:
    bool damaged = false;

    bool entry(const TreeEntry &e) override {
        if (!e.listed()) {
            return true;
        }
        std::string &line = listing_text;
        if (e.is_dir()) {
            line += "<dir>";
        } else {
            char size[24];
            char *end = std::to_chars(size, size + sizeof(size), e.size).ptr;
            line.append(size, (size_t)(end - size));
        }
        line += '\t';
        append_name_text(line, e.path);
        // list shows the first 4 bytes of `t`
        if (e.time_shown) {
            line += '\t';
            times_.append(line, e.time.value & 0xffffffffu);
        } else {
            line += '\n';
        }
        if (line.size() >= listing_flush_size) {
            flush_listing();
        }
        return true;
    }

    void damage(const Damage &d) override {
        print_damage_line(d, stderr);
        damaged = true;
    }

  private:
    TimeTextCache times_;
};

}  // namespace

int action_list() {
    if (!load_and_mount_image(true)) {
        return 1;
    }
    TextListing listing;
    // --path: the walk starts at that entry; the image's own line only for the root.
    EntryPathTarget target;
    if (!find_entry_path(tool_settings.entry_path, &target)) {
        listing.damaged = true;
    } else if (target.root) {
        walk_image_tree(&fs_instance, listing);
        StoredTime created = read_root_time(&fs_instance, time_attr_modified, nullptr);
        if (created.present) {
            listing_text += "Creation time:\t";
            append_time_text(listing_text, created.value);
        }
    } else {
        walk_image_path(&fs_instance, target.path, listing);
    }
    flush_listing();
    fs_unmount();
    return listing.damaged ? 1 : 0;
}

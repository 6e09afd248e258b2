// Listing: depth first, each directory's line before its contents, in the
// order the core returns entries, through the one image walk. Each damage
// the walk meets is one line on standard error, worded as check words it;
// damaged entries are listed and not followed, and the status is then 1.
#include "actions/list.h"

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

class TextListing : public TreeVisitor {
  public:
    bool damaged = false;

    bool entry(const TreeEntry &e) override {
        if (!e.listed()) {
            return true;
        }
        std::string line = e.is_dir() ? std::string("<dir>") : std::to_string(e.size);
        line += '\t';
        line += name_text(e.path);
        // list shows the first 4 bytes of `t`
        line += e.time_shown ? '\t' + time_text(e.time.value & 0xffffffffu)
                             : std::string("\n");
        std::fputs(line.c_str(), stdout);
        return true;
    }

    void damage(const Damage &d) override {
        print_damage_line(d, stderr);
        damaged = true;
    }
};

}  // namespace

int action_list() {
    if (!load_and_mount_image()) {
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
            std::fputs(("Creation time:\t" + time_text(created.value)).c_str(), stdout);
        }
    } else {
        walk_image_path(&fs_instance, target.path, listing);
    }
    fs_unmount();
    return listing.damaged ? 1 : 0;
}

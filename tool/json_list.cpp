// JSON listing: the same entries, order and times as the text listing, from
// the inspecting walk; damaged entries are listed with their problem and not
// followed, and the status is then 1.
#include "json_list.h"

#include "entry_path.h"
#include "flash.h"
#include "fs_lifecycle.h"
#include "image_tree.h"
#include "json_out.h"
#include "options.h"

namespace {

const char *entry_type_text(const TreeEntry &e) {
    return e.type == LFS_TYPE_DIR ? "dir" : e.type == LFS_TYPE_REG ? "file" : "other";
}

// Collects the walk's results in two arrays that action_list_json puts into the document
// afterwards. An entry with a bad name appears in both: in `entries` with its problem, and in
// `errors` under its parent.
class JsonListing : public TreeVisitor {
  public:
    Json entries = Json::array();
    Json errors = Json::array();

    void entry(const TreeEntry &e) override {
        if (!e.listed()) {
            return;
        }
        Json item;
        put_text(item, "path", e.path);
        put_text(item, "name", e.name);
        item["type"] = entry_type_text(e);
        if (!e.is_dir()) {
            item["size"] = e.size;
        }
        // list shows the first 4 bytes of `t`
        item["time"] =
            e.time.width == 0 ? Json(nullptr) : Json(e.time.value & 0xffffffffu);
        if (e.name_problem != nullptr) {
            item["problem"] = e.name_problem;
            error(e.parent.empty() ? "/" : e.parent,
                  std::string("entry is damaged (") + e.name_problem + ")");
        }
        entries.push_back(item);
    }

    // The kind of damage is dropped; only the path and the text reach the document.
    void damage(WalkDamage, const std::string &path, const std::string &what) override {
        error(path, what);
    }

  private:
    void error(const std::string &path, const std::string &what) {
        Json item;
        put_text(item, "path", path);
        item["problem"] = what;
        errors.push_back(item);
    }
};

}  // namespace

int action_list_json() {
    if (!load_and_mount_read_only()) {
        return 1;
    }
    EntryPathTarget target;
    // A path that can't be resolved ends the action before any JSON is printed; the mount has to
    // be released here as well.
    if (!find_entry_path(tool_settings.entry_path, &target)) {
        fs_unmount();
        return 1;
    }
    JsonListing listing;
    TreeEntry start;
    if (target.root) {
        walk_image_tree(&fs_instance, listing);
    } else if (find_tree_entry(&fs_instance, target.path, &start) == 0) {
        walk_image_entry(&fs_instance, start, listing);
    }
    Json document;
    put_text(document, "path", target.root ? "/" : target.path);
    document["entries"] = listing.entries;
    // The time comes from the root even when only one entry is listed, and must be read before the
    // unmount.
    document["creation_time"] = time_json(root_creation_time(&fs_instance));
    document["errors"] = listing.errors;
    print_json(document);
    // The status depends on the errors array alone, so a damaged image still gets its full
    // document printed.
    bool damaged = !listing.errors.empty();
    fs_unmount();
    return damaged ? 1 : 0;
}

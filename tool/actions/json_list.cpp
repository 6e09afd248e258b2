// JSON listing: the same entries, order and times as the text listing, from
// the inspecting walk; damaged entries are listed with their problem and not
// followed, and the status is then 1.
#include "actions/json_list.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "cli/options.h"
#include "image/flash.h"
#include "image/fs_lifecycle.h"
#include "read/entry_path.h"
#include "read/image_tree.h"
#include "read/json_out.h"

namespace {

const char *entry_type_text(const TreeEntry &e) {
    return e.type == LFS_TYPE_DIR ? "dir" : e.type == LFS_TYPE_REG ? "file" : "other";
}

// The document's text around its entries: everything up to the entries'
// "[" and everything after their "]", as the whole document would print.
// Entries are printed as the walk meets them, so the listing of a deep tree
// costs one entry's text at a time, not the document.
struct DocumentFrame {
    std::string head;
    std::string tail;
};

DocumentFrame document_frame(const std::string &path, const Json &errors) {
    Json document;
    put_text(document, "path", path);
    document["entries"] = Json::array();
    document["creation_time"] =
        time_json(read_root_time(&fs_instance, time_attr_modified, nullptr));
    document["errors"] = errors;
    document["status"] = errors.empty() ? 0 : 1;
    std::string text = document.dump(2, ' ', false, Json::error_handler_t::replace);
    // no earlier text holds it: "path" comes first and its quotes are escaped
    size_t at = text.find("\n  \"entries\": []") + std::strlen("\n  \"entries\": [");
    return DocumentFrame{text.substr(0, at), text.substr(at + 1) + "\n"};
}

class JsonListing : public TreeVisitor {
  public:
    Json errors = Json::array();

    // After the walk: the end of the entries' array.
    void finish() { std::fputs(entries_ == 0 ? "]" : "\n  ]", stdout); }

    bool entry(const TreeEntry &e) override {
        if (!e.listed()) {
            return true;
        }
        Json item;
        put_text(item, "path", e.path);
        put_text(item, "name", e.name);
        item["type"] = entry_type_text(e);
        if (!e.is_dir()) {
            item["size"] = e.size;
        }
        // list shows the first 4 bytes of `t`
        item["time"] = e.time_shown ? Json(e.time.value & 0xffffffffu) : Json(nullptr);
        if (!e.problems.empty()) {
            item["problem"] = e.problems.front().message;
        }
        print_entry(item);
        return true;
    }

    void damage(const Damage &d) override { errors.push_back(damage_json(d)); }

  private:
    // The entry as an element of the document's array: one level in.
    void print_entry(const Json &item) {
        std::string text = entries_++ == 0 ? "\n    " : ",\n    ";
        for (char c : item.dump(2, ' ', false, Json::error_handler_t::replace)) {
            text += c;
            if (c == '\n') {
                text += "    ";
            }
        }
        std::fputs(text.c_str(), stdout);
    }

    size_t entries_ = 0;
};

}  // namespace

int action_list_json() {
    if (!load_and_mount_read_only(true)) {
        return 1;
    }
    EntryPathTarget target;
    std::string error;
    if (!find_entry_path(tool_settings.entry_path, &target, &error)) {
        print_json_error(error);
        fs_unmount();
        return 1;
    }
    JsonListing listing;
    std::string shown = target.root ? "/" : target.path;
    std::fputs(document_frame(shown, listing.errors).head.c_str(), stdout);
    if (target.root) {
        walk_image_tree(&fs_instance, listing);
    } else {
        walk_image_path(&fs_instance, target.path, listing);
    }
    listing.finish();
    std::fputs(document_frame(shown, listing.errors).tail.c_str(), stdout);
    bool damaged = !listing.errors.empty();
    fs_unmount();
    return damaged ? 1 : 0;
}

// Packing: the host walk (bytewise name order, ignored names, symbolic links
// resolved to files), list files, and adding one file with its directories.
// Every failed core call is reported and fails the action; the image file is
// written whatever packing returned.
#include "pack.h"

#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <vector>

#include "flash.h"
#include "fs_lifecycle.h"
#include "options.h"

namespace {

constexpr uint8_t attr_time = 0x74;     // 't'
constexpr uint8_t attr_created = 0x63;  // 'c'
constexpr size_t add_path_max = 4096;   // longest image path add_file takes
constexpr size_t link_text_max = 4096;  // buffer for link texts
constexpr size_t copy_chunk = 64 * 1024;
// No file stays inline beyond the cache size, 64 bytes in the tool's setup.
constexpr long inline_bytes_max = 64;

const char *const ignored_names[] = {".DS_Store", ".git", ".gitignore", ".gitmodules"};

int64_t host_clock() {
    return (int64_t)time(nullptr);
}

// Set when part of the tree could not be packed below the level that reports
// it; the create then fails although the walk went on.
bool pack_incomplete = false;

// SOURCE_DATE_EPOCH when set: the creation time, and the latest file time
// stored.
bool epoch_set = false;
int64_t epoch_seconds = 0;

// Reads SOURCE_DATE_EPOCH; false after an error line when it is not a
// non-negative decimal number of seconds.
bool read_source_date_epoch() {
    epoch_set = false;
    const char *text = std::getenv("SOURCE_DATE_EPOCH");
    if (text == nullptr) {
        return true;
    }
    int64_t value = 0;
    bool valid = *text != '\0';
    for (const char *p = text; valid && *p != '\0'; p++) {
        if (*p < '0' || *p > '9' || value > (INT64_MAX - (*p - '0')) / 10) {
            valid = false;
        } else {
            value = value * 10 + (*p - '0');
        }
    }
    if (!valid) {
        std::fprintf(stderr,
                     "error: SOURCE_DATE_EPOCH must be a non-negative decimal number of "
                     "seconds, not '%s'\n",
                     text);
        return false;
    }
    epoch_set = true;
    epoch_seconds = value;
    return true;
}

// The 4 bytes stored for a host file time: its low 32 bits, little-endian.
void encode_file_time(int64_t mtime, uint8_t out[4]) {
    if (epoch_set && mtime > epoch_seconds) {
        mtime = epoch_seconds;
    }
    uint32_t low = (uint32_t)(uint64_t)mtime;
    for (int i = 0; i < 4; i++) {
        out[i] = (uint8_t)(low >> (8 * i));
    }
}

// Image paths for which lfs_mkdir answered 0 or LFS_ERR_EXIST during the
// mount numbered known_paths_generation. A create removes, renames and moves
// nothing, so lfs_mkdir of such a path again would only look the entry up
// and answer LFS_ERR_EXIST, writing nothing; the one repair it could begin
// with (orphans left by a failed call) is made as well by the lfs_setattr
// that follows it in add_file. The image bytes stay those of calling it.
std::set<std::string> known_paths;
unsigned known_paths_generation = 0;

// lfs_mkdir, left out where its answer is known to be LFS_ERR_EXIST.
int make_image_dir(const std::string &dir) {
    if (known_paths_generation != fs_mount_generation) {
        known_paths.clear();
        known_paths_generation = fs_mount_generation;
    }
    if (known_paths.count(dir) != 0) {
        return LFS_ERR_EXIST;
    }
    int err = lfs_mkdir(&fs_instance, dir.c_str());
    if (err == 0 || err == LFS_ERR_EXIST) {
        known_paths.insert(dir);
    }
    return err;
}

// Stores `t` and then `c` on `path`; false after an error line.
bool set_times(const std::string &path, const uint8_t *value, lfs_size_t size) {
    for (uint8_t type : {attr_time, attr_created}) {
        int err = lfs_setattr(&fs_instance, path.c_str(), type, value, size);
        if (err < 0) {
            std::fprintf(stderr,
                         "error: can't store the time of '%s' in the image (error %d)\n",
                         path.empty() ? "/" : path.c_str(), err);
            return false;
        }
    }
    return true;
}

bool is_ignored(const std::string &name) {
    for (const char *ignored : ignored_names) {
        if (name == ignored) {
            return true;
        }
    }
    return false;
}

// Follows the entry's symbolic links to what they name. True when the entry
// is to be skipped (unreadable or dangling link, link to a directory, link to
// itself); each case has its message.
bool resolve_links(const std::string &scan_dir, const std::string &entry_path) {
    std::string target = entry_path;
    struct stat st;
    bool is_link = lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    bool skip = false;
    while (is_link) {
        char text[link_text_max];
        ssize_t length = readlink(target.c_str(), text, sizeof(text));
        if (length < 0 || (size_t)length >= sizeof(text)) {
            if (length >= 0) {
                errno = ENAMETOOLONG;
            }
            std::perror(("readlink " + target).c_str());
            skip = true;
            break;
        }
        std::string link_text(text, (size_t)length);
        target = link_text[0] == '/' ? link_text : scan_dir + link_text;
        char canonical[PATH_MAX];
        if (realpath(target.c_str(), canonical) == nullptr) {
            std::perror(("realpath " + target).c_str());
            skip = true;
            break;
        }
        target = canonical;
        is_link = lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        if (!is_link && S_ISDIR(st.st_mode)) {
            std::fprintf(stderr, "symlink %s points to directory %s - skipping\n",
                         entry_path.c_str(), target.c_str());
            skip = true;
        }
    }
    if (is_link && target == entry_path) {
        std::fprintf(stderr, "symlink %s loops back to itself - skipping\n",
                     entry_path.c_str());
        skip = true;
    }
    return skip;
}

// The names of one host directory other than "." and "..", sorted bytewise
// so the image does not depend on the host's reading order.
bool read_host_names(const std::string &dir_path, std::vector<std::string> &names) {
    DIR *dir = opendir(dir_path.c_str());
    if (dir == nullptr) {
        return false;
    }
    errno = 0;
    bool complete = true;
    for (;;) {
        errno = 0;
        struct dirent *entry = readdir(dir);
        if (entry == nullptr) {
            complete = errno == 0;
            break;
        }
        if (std::strcmp(entry->d_name, ".") != 0 &&
            std::strcmp(entry->d_name, "..") != 0) {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return complete;
}

// Host file open for reading; closed on every return.
class HostFile {
  public:
    explicit HostFile(const std::string &path) : file_(std::fopen(path.c_str(), "rb")) {}
    ~HostFile() { close(); }
    HostFile(const HostFile &) = delete;
    HostFile &operator=(const HostFile &) = delete;
    FILE *get() const { return file_; }
    void close() {
        if (file_ != nullptr) {
            std::fclose(file_);
            file_ = nullptr;
        }
    }

  private:
    FILE *file_;
};

// Hands `size` bytes to the core: one call per byte while the file may still
// be inline (so it moves into a block at the same byte as when written one
// at a time), then the rest in one call. The core lays out cache and blocks
// the same either way, and after a failure its position is just before the
// byte that failed. Negative: the core's error.
int32_t write_piece(lfs_file_t *file, const uint8_t *data, size_t size) {
    size_t i = 0;
    for (; i < size && (long)lfs_file_tell(&fs_instance, file) < inline_bytes_max; i++) {
        int32_t written = lfs_file_write(&fs_instance, file, &data[i], 1);
        if (written < 0) {
            return written;
        }
    }
    if (i == size) {
        return 0;
    }
    int32_t written =
        lfs_file_write(&fs_instance, file, &data[i], (lfs_size_t)(size - i));
    return written < 0 ? written : 0;
}

// Copies `length` bytes of `host` into the open image file in bounded
// chunks. False after the messages of a failed read or write.
bool copy_content(FILE *host, lfs_file_t *file, long length) {
    static std::vector<uint8_t> buffer(copy_chunk);
    long left = length;
    while (left > 0) {
        size_t want = (size_t)std::min<long>(left, (long)buffer.size());
        size_t got = std::fread(buffer.data(), 1, want, host);
        int32_t err = write_piece(file, buffer.data(), got);
        if (err < 0) {
            std::fprintf(stderr, "lfs_write error(%" PRId32 "): %s\n", err,
                         err == LFS_ERR_NOSPC ? "File system is full.\n" : "unknown");
            if (tool_settings.debug_level > 0) {
                std::printf("data left: %ld\n",
                            length - (long)lfs_file_tell(&fs_instance, file));
            }
            return false;
        }
        left -= (long)got;
        if (got < want) {
            std::fprintf(stderr, "fread error!\n");
            return false;
        }
    }
    return true;
}

}  // namespace

int64_t (*create_clock)() = host_clock;

int add_file(const std::string &image_path, const std::string &host_path) {
    HostFile host(host_path);
    if (host.get() == nullptr) {
        std::fprintf(stderr, "error: failed to open %s for reading\n", host_path.c_str());
        return 1;
    }
    struct stat host_stat;
    if (fstat(fileno(host.get()), &host_stat) != 0) {
        std::fprintf(stderr, "error: can't read the status of %s\n", host_path.c_str());
        return 1;
    }
    // A directory opened as a file would pack whatever the host reports for
    // it. The root (an empty image path) is refused by lfs_file_open below.
    if (!S_ISREG(host_stat.st_mode) && !image_path.empty()) {
        std::fprintf(stderr, "error: %s is not a regular file\n", host_path.c_str());
        return 1;
    }
    if (image_path.size() > add_path_max) {
        std::fprintf(stderr, "error: image path of %s is longer than %zu characters\n",
                     host_path.c_str(), add_path_max);
        return 1;
    }
    uint8_t file_time[4];
    encode_file_time((int64_t)host_stat.st_mtime, file_time);

    // Every directory on the path, the root ("") included, gets this file's time.
    for (size_t slash = image_path.find('/'); slash != std::string::npos;
         slash = image_path.find('/', slash + 1)) {
        std::string dir = image_path.substr(0, slash);
        int err = make_image_dir(dir);
        if (err < 0 && err != LFS_ERR_EXIST) {
            std::fprintf(stderr,
                         "error: can't make directory '%s' in the image (error %d)\n",
                         dir.c_str(), err);
            return 1;
        }
        if (!set_times(dir, file_time, sizeof(file_time))) {
            return 1;
        }
    }

    lfs_file_t file;
    if (lfs_file_open(&fs_instance, &file, image_path.c_str(),
                      LFS_O_WRONLY | LFS_O_CREAT | LFS_O_TRUNC) < 0) {
        std::fprintf(stderr, "unable to open '%s.\n", image_path.c_str());
        return 1;
    }
    long length = -1;
    if (std::fseek(host.get(), 0, SEEK_END) == 0) {
        length = std::ftell(host.get());
    }
    std::fseek(host.get(), 0, SEEK_SET);
    if (length < 0) {
        std::fprintf(stderr, "fread error!\n");
        lfs_file_close(&fs_instance, &file);
        return 1;
    }
    if (tool_settings.debug_level > 0) {
        std::printf("file size: %ld\n", length);
    }
    if (!copy_content(host.get(), &file, length)) {
        host.close();
        lfs_file_close(&fs_instance, &file);
        return 1;
    }
    int err = lfs_file_close(&fs_instance, &file);
    host.close();
    if (err < 0) {
        std::fprintf(stderr, "error: can't complete '%s' in the image (error %d%s)\n",
                     image_path.c_str(), err,
                     err == LFS_ERR_NOSPC ? ": file system is full" : "");
        return 1;
    }
    return set_times(image_path, file_time, sizeof(file_time)) ? 0 : 1;
}

int pack_directory(const std::string &base, const std::string &image_dir) {
    std::string scan_dir = base + image_dir;
    std::vector<std::string> names;
    if (!read_host_names(scan_dir, names)) {
        std::fprintf(stderr, "warning: can't read source directory\n");
        return 1;
    }
    for (const std::string &name : names) {
        std::string entry_path = scan_dir + name;
        if (resolve_links(scan_dir, entry_path)) {
            continue;
        }
        if (!tool_settings.include_all && is_ignored(name)) {
            std::fprintf(stderr, "skipping %s\n", name.c_str());
            continue;
        }
        struct stat st;
        bool known = stat(entry_path.c_str(), &st) == 0;
        if (known && S_ISREG(st.st_mode)) {
            std::string image_path = image_dir + name;
            std::printf("%s\n", image_path.c_str());
            if (add_file(image_path, entry_path) != 0) {
                std::fprintf(stderr, "error adding file!\n");
                if (tool_settings.debug_level > 0) {
                    std::printf("\n");
                }
                return 1;
            }
        } else if (known && S_ISDIR(st.st_mode)) {
            // The walk goes on, but what was lost below fails the action.
            if (pack_directory(base, image_dir + name + "/") != 0) {
                std::fprintf(stderr, "Error for adding content from %s!\n", name.c_str());
                pack_incomplete = true;
            }
        } else {
            std::fprintf(stderr, "skipping %s\n", name.c_str());
            // A special file is left out by design; one that cannot be
            // examined at all is lost.
            if (!known) {
                pack_incomplete = true;
            }
        }
    }
    return 0;
}

long read_list_line(FILE *list, std::string &line) {
    line.clear();
    int c;
    while ((c = std::fgetc(list)) != EOF) {
        line.push_back((char)c);
        if (c == '\n') {
            return (long)line.size();
        }
    }
    return line.empty() ? -1 : (long)line.size();
}

int pack_from_list(const std::string &host_dir, const std::string &list_file) {
    FILE *list = std::fopen(list_file.c_str(), "r");
    if (list == nullptr) {
        std::fprintf(stderr, "error: failed to open %s for reading\n", list_file.c_str());
        return 1;
    }
    std::string line;
    while (read_list_line(list, line) != -1) {
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
        }
        if (add_file(line, host_dir + line) != 0) {
            std::fprintf(stderr, "error adding file %s\n", line.c_str());
            std::fclose(list);
            return 1;
        }
    }
    std::fclose(list);
    return 0;
}

int action_create() {
    const ToolSettings &s = tool_settings;
    if (s.image_size == 0) {
        std::fprintf(stderr,
                     "error: image size not specified, can't create filesystem\n");
        return 1;
    }
    if (s.image_size < 0) {
        std::fprintf(stderr, "error: invalid image size %" PRId32 "\n", s.image_size);
        return 1;
    }
    // Checked before the image file is opened, so a refusal leaves it untouched.
    if (!read_source_date_epoch() || !size_flash_image((uint32_t)s.image_size) ||
        !flash_geometry_usable()) {
        return 1;
    }
    FILE *image = std::fopen(s.image_path.c_str(), "wb");
    if (image == nullptr) {
        std::fprintf(stderr, "error: failed to open image file\n");
        return 1;
    }
    if (!fs_format_and_mount()) {
        std::fprintf(stderr,
                     "error: can't make a file system of %" PRIu32 " blocks of %" PRId32
                     " bytes in image file '%s' (%s)\n",
                     fs_config.block_count, s.image_block_size, s.image_path.c_str(),
                     fs_failure_cause(fs_last_error));
        std::fclose(image);
        return 1;
    }
    pack_incomplete = false;
    int result = s.list_file.empty() ? pack_directory(s.host_dir, "/")
                                     : pack_from_list(s.host_dir, s.list_file);
    if (pack_incomplete) {
        result = 1;
    }

    int64_t created = epoch_set ? epoch_seconds : create_clock();
    uint8_t stamp[8];
    for (int i = 0; i < 8; i++) {
        stamp[i] = (uint8_t)((uint64_t)created >> (8 * i));
    }
    if (!set_times("/", stamp, sizeof(stamp))) {
        result = 1;
    }
    fs_unmount();
    if (save_image_file(image) != 0) {
        result = 1;
    }
    return result;
}

// Mount: the image file is locked, its geometry and way of writing read from
// it, the core mounted over the file itself, and the host's requests served
// one at a time until the host unmounts it; then the core is unmounted, so
// everything written is in the file. Each commit of the core is atomic, so a
// mount that is killed leaves the image as of its last commit.
#include "mount/mount.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/options.h"
#include "image/flash.h"
#include "image/fs_lifecycle.h"
#include "image/write_format.h"
#include "mount/fuse_ops.h"

namespace {

// Closes a descriptor on every return.
struct ImageFd {
    int fd = -1;
    ~ImageFd() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

bool mount_options_usable() {
    const ToolSettings &s = tool_settings;
    if (s.image_size != 0) {
        std::fprintf(stderr,
                     "error: mount does not take -s (the image keeps its size)\n");
        return false;
    }
    struct stat st;
    if (stat(s.mount_point.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "error: mount point '%s' is not a directory\n",
                     s.mount_point.c_str());
        return false;
    }
    return true;
}

// Geometry, way of writing and limits as the edit actions take them from the
// image (read through the RAM flash, which is then let go).
bool configure_from_image(MountedImage &image, int fd) {
    bool usable = load_image_file() && adopt_image_geometry() &&
                  flash_geometry_usable() && adopt_image_write_format() &&
                  fs_settings_usable();
    if (usable) {
        fill_fs_config();
        image.cfg = fs_config;
    }
    flash_image.clear();
    if (!usable) {
        return false;
    }
    image.bd.fd = fd;
    image.bd.block_size = image.cfg.block_size;
    image.bd.erase_value = tool_settings.erase_value;
    image.bd.read_only = image.read_only;
    file_bd_bind(&image.cfg, &image.bd);
    return true;
}

// The host mount's options: its name in the mount table, and ro.
std::string host_mount_options(bool read_only) {
    std::string options = "fsname=imagewright,subtype=imagewright";
    if (read_only) {
        options += ",ro";
    }
    return options;
}

// Serves the mounted core on `mount_point` until the host unmounts it.
// False after an error line.
bool serve(MountedImage &image, const std::string &mount_point) {
    std::string options = host_mount_options(image.read_only);
    std::vector<char *> argv = {const_cast<char *>("imagewright"),
                                const_cast<char *>("-o"), &options[0], nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, argv.data());
    const fuse_operations &ops = image_fuse_operations();
    struct fuse *host = fuse_new(&args, &ops, sizeof(ops), &image);
    fuse_opt_free_args(&args);  // the library may have copied them
    if (host == nullptr) {
        std::fprintf(stderr, "error: can't set up the host mount\n");
        return false;
    }
    if (fuse_mount(host, mount_point.c_str()) != 0) {
        std::fprintf(stderr, "error: can't mount on '%s' (is /dev/fuse usable?)\n",
                     mount_point.c_str());
        fuse_destroy(host);
        return false;
    }
    bool served = fuse_daemonize(tool_settings.foreground ? 1 : 0) == 0;
    fuse_session *session = fuse_get_session(host);
    if (served && fuse_set_signal_handlers(session) == 0) {
        // One thread: the core sees one call at a time.
        served = fuse_loop(host) == 0;
        fuse_remove_signal_handlers(session);
    }
    fuse_unmount(host);
    fuse_destroy(host);
    return served;
}

}  // namespace

int action_mount() {
    ToolSettings &s = tool_settings;
    if (!mount_options_usable()) {
        return 1;
    }
    char resolved[PATH_MAX];
    std::string mount_point =
        realpath(s.mount_point.c_str(), resolved) != nullptr ? resolved : s.mount_point;
    ImageFd image_fd;
    image_fd.fd =
        open(s.image_path.c_str(), (s.read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (image_fd.fd < 0) {
        std::fprintf(stderr, "error: can't open image file '%s': %s\n",
                     s.image_path.c_str(), std::strerror(errno));
        return 1;
    }
    if (!lock_image_file(image_fd.fd, s.image_path)) {
        return 1;
    }
    MountedImage image;
    image.read_only = s.read_only;
    image.uid = getuid();
    image.gid = getgid();
    if (!configure_from_image(image, image_fd.fd)) {
        return 1;
    }
    int err = lfs_mount(&image.lfs, &image.cfg);
    if (err < 0) {
        std::fprintf(stderr, "error: can't mount image file '%s' (%s)\n",
                     s.image_path.c_str(), fs_failure_cause(err));
        return 1;
    }
    bool served = serve(image, mount_point);
    int closed = close_open_files(image);
    int unmounted = lfs_unmount(&image.lfs);
    if (closed < 0 || unmounted < 0) {
        std::fprintf(stderr,
                     "error: can't write the last changes to image file '%s' "
                     "(error %d)\n",
                     s.image_path.c_str(), closed < 0 ? closed : unmounted);
        return 1;
    }
    return served ? 0 : 1;
}

// Bringing the tool's one instance up and down: the actions format, mount and
// unmount only through these, and fs_mounted says whether the instance may be
// used (after a failed mount or format the core has released it).
#ifndef IW_FS_LIFECYCLE_H
#define IW_FS_LIFECYCLE_H

extern bool fs_mounted;

// Counts successful mounts; what a caller learnt about the image's entries
// holds only while this stays the same.
extern unsigned fs_mount_generation;

// True when mounted; false (and fs_mounted false) when the core refused.
bool fs_mount();
// True when the instance is mounted, mounting it first if needed.
bool fs_mount_if_needed();
// Unmounts when mounted; harmless otherwise.
void fs_unmount();
// Formats the RAM flash and mounts it; false when either step failed.
bool fs_format_and_mount();

// Result of the last lfs_format or lfs_mount made through these helpers, so an
// action can name the likely cause of a failure.
extern int fs_last_error;

// Likely cause of a failed format or mount with that error, for one line.
const char *fs_failure_cause(int err);

// The one line that follows the core's own messages when an image given to
// list or unpack does not mount.
void report_mount_failure();

// Takes the block size and count the image loaded into the RAM flash
// records; a -b that disagrees is refused. False after one error line.
bool adopt_image_geometry();

// What list and unpack do first: load the image file into the RAM flash and
// mount it. False after the one line (or the core's report) on what failed.
// `metadata_only`: the action reads no file content (see
// RamFlash::set_small_reads_direct).
bool load_and_mount_image(bool metadata_only = false);

#endif

// The mount action: the image file served as a host directory until it is
// unmounted, every change written into the file through the core.
#ifndef IW_MOUNT_H
#define IW_MOUNT_H

// Mounts tool_settings.image_path on tool_settings.mount_point and serves it
// (in the background unless foreground is set) until it is unmounted. The
// exit status: 0 after a clean unmount, 1 after an error line.
int action_mount();

#endif

// Internal forms of the directory, attribute and file operations: the
// unchecked ("raw") file operations that the core calls among themselves,
// and the shared steps of directory listing and attribute commits.
#ifndef LFS_FILE_OPS_H
#define LFS_FILE_OPS_H

#include "lfs_commit.h"

// directories and attributes
int lfs_dir_get_info(lfs_t *lfs, lfs_mdir_t *dir, uint16_t id,
                     struct lfs_info *info);
int lfs_user_attr_commit(lfs_t *lfs, const char *path, uint8_t type,
                         const void *buffer, lfs_size_t size);

// file handles
int lfs_file_rawopencfg(lfs_t *lfs, lfs_file_t *file, const char *path,
                        int flags, const struct lfs_file_config *cfg);
int lfs_file_rawsync(lfs_t *lfs, lfs_file_t *file);
int lfs_file_rawclose(lfs_t *lfs, lfs_file_t *file);

// file data
int32_t lfs_file_rawread(lfs_t *lfs, lfs_file_t *file, void *buffer,
                         lfs_size_t size);
int32_t lfs_file_rawwrite(lfs_t *lfs, lfs_file_t *file, const void *buffer,
                          lfs_size_t size);
int32_t lfs_file_plainread(lfs_t *lfs, lfs_file_t *file, void *buffer,
                           lfs_size_t size);
int32_t lfs_file_plainwrite(lfs_t *lfs, lfs_file_t *file, const void *buffer,
                            lfs_size_t size);
int lfs_file_relocate(lfs_t *lfs, lfs_file_t *file);
// lfs_file_flush and lfs_file_outline: declared in lfs_commit.h

// seek, truncate, size
int32_t lfs_file_rawseek(lfs_t *lfs, lfs_file_t *file, int32_t off, int whence);
int lfs_file_rawtruncate(lfs_t *lfs, lfs_file_t *file, lfs_off_t size);
int32_t lfs_file_rawsize(lfs_t *lfs, lfs_file_t *file);

#endif

// Internal forms of the directory, attribute and file operations: the
// unchecked ("raw") file operations that the core calls among themselves,
// and the shared steps of directory listing and attribute commits.
#ifndef LFS_FILE_OPS_H
#define LFS_FILE_OPS_H

#include "lfs_commit.h"

// attributes
int lfs_user_attr_commit(lfs_t *lfs, const char *path, uint8_t type,
                         const void *buffer, lfs_size_t size);

// file data
int32_t lfs_file_rawread(lfs_t *lfs, lfs_file_t *file, void *buffer,
                         lfs_size_t size);
int32_t lfs_file_rawwrite(lfs_t *lfs, lfs_file_t *file, const void *buffer,
                          lfs_size_t size);
// lfs_file_flush and lfs_file_outline: declared in lfs_commit.h

// truncate
int lfs_file_rawtruncate(lfs_t *lfs, lfs_file_t *file, lfs_off_t size);

#endif

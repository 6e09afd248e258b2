// Internal forms of the file operations: the unchecked ("raw") read, write
// and truncate that the core calls among themselves; the layer the
// directory, attribute, remove/rename and file sources build on.
#ifndef LFS_FILE_OPS_H
#define LFS_FILE_OPS_H

#include "lfs_commit.h"

// file data
int32_t lfs_file_rawread(lfs_t *lfs, lfs_file_t *file, void *buffer,
                         lfs_size_t size);
int32_t lfs_file_rawwrite(lfs_t *lfs, lfs_file_t *file, const void *buffer,
                          lfs_size_t size);
// lfs_file_flush and lfs_file_outline: declared in lfs_commit.h

// truncate
int lfs_file_rawtruncate(lfs_t *lfs, lfs_file_t *file, lfs_off_t size);

#endif

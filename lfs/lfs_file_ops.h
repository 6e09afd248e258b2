// Internal forms of the file operations: the unchecked ("raw") read, write
// and truncate that the core calls among themselves; the layer the
// directory, attribute, remove/rename and file sources build on.
#ifndef LFS_FILE_OPS_H
#define LFS_FILE_OPS_H

#include "lfs_commit.h"

// file data
int32_t lfs_file_rawread(lfs_t *lfs, lfs_file_t *file, void *buffer, lfs_size_t size);
int32_t lfs_file_rawwrite(lfs_t *lfs, lfs_file_t *file, const void *buffer,
                          lfs_size_t size);
// lfs_file_flush and lfs_file_outline: declared in lfs_commit.h

// truncate
int lfs_file_rawtruncate(lfs_t *lfs, lfs_file_t *file, lfs_off_t size);

// attributes

// Whether `count` user attributes can go in one commit: LFS_ERR_INVAL when
// the count does not fit a tag's size field, LFS_ERR_NOSPC when one is
// larger than the instance's attr_max, else 0.
int lfs_attrs_check(lfs_t *lfs, const struct lfs_attr *attrs, lfs_size_t count);

// entries of an open directory

// Finds the entry `name` (one component) of the directory open in `dir`: the
// entry lfs_dir_read returned last when it still has that name, else the
// search a path ending in `name` makes from the directory's first pair. Its
// tag with `m` holding its pair, or LFS_ERR_NOENT with `m` and *id (when
// given) the pair and id where it would be inserted, LFS_ERR_INVAL for a
// name that is no single component, or another error.
lfs_stag_t lfs_dir_entry_find(lfs_t *lfs, lfs_dir_t *dir, const char *name, lfs_mdir_t *m,
                              uint16_t *id);

#endif

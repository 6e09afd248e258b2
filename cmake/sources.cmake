# Source lists, one per target, relative to the project root. Shared by the
# main build and the fuzz build; tests/check_sources.cmake fails when a file
# under lfs/ or tool/ is missing from its list.
set(LFS_SOURCES
    lfs/lfs_alloc.cpp
    lfs/lfs_attr.cpp
    lfs/lfs_bd.cpp
    lfs/lfs_commit_writer.cpp
    lfs/lfs_compact.cpp
    lfs/lfs_counters.cpp
    lfs/lfs_crc.cpp
    lfs/lfs_crc_zeros.cpp
    lfs/lfs_ctz.cpp
    lfs/lfs_dir.cpp
    lfs/lfs_fetch.cpp
    lfs/lfs_fetch_cache.cpp
    lfs/lfs_file.cpp
    lfs/lfs_file_data.cpp
    lfs/lfs_file_seek.cpp
    lfs/lfs_readout.cpp
    lfs/lfs_instance.cpp
    lfs/lfs_lookup.cpp
    lfs/lfs_mount.cpp
    lfs/lfs_records.cpp
    lfs/lfs_remove_rename.cpp
    lfs/lfs_repair.cpp
    lfs/lfs_traverse.cpp)

# The tool's parts, a library so that tests can call them; main.cpp is apart.
set(IW_TOOL_SOURCES
    tool/actions/cat.cpp
    tool/actions/check.cpp
    tool/actions/depfile.cpp
    tool/actions/edit.cpp
    tool/actions/info.cpp
    tool/actions/json_list.cpp
    tool/actions/list.cpp
    tool/actions/pack.cpp
    tool/actions/pack_plan.cpp
    tool/actions/pack_readers.cpp
    tool/actions/scan.cpp
    tool/actions/unpack.cpp
    tool/actions/unpack_writers.cpp
    tool/cli/number_text.cpp
    tool/cli/option_scan.cpp
    tool/cli/options.cpp
    tool/image/data_stream.cpp
    tool/image/file_bd.cpp
    tool/image/flash.cpp
    tool/image/flash_ahead.cpp
    tool/image/flash_memory.cpp
    tool/image/host_dirs.cpp
    tool/image/fs_lifecycle.cpp
    tool/image/image_geometry.cpp
    tool/image/write_format.cpp
    tool/read/block_owners.cpp
    tool/read/damage.cpp
    tool/read/entry_path.cpp
    tool/read/examine.cpp
    tool/read/image_tree.cpp
    tool/read/image_walk.cpp
    tool/read/json_out.cpp
    tool/read/name_text.cpp
    tool/read/pair_log.cpp
    tool/read/time_attr.cpp
    tool/read/time_text.cpp)

# The mount action: with libfuse 3 (pkg-config fuse3) the host mount, without
# it a stub that says so. The tool's library holds one of the two.
set(IW_MOUNT_SOURCES
    tool/mount/fuse_ops.cpp
    tool/mount/mount.cpp)
set(IW_MOUNT_STUB_SOURCES
    tool/mount/mount_stub.cpp)

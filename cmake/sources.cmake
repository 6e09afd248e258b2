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
    lfs/lfs_ctz.cpp
    lfs/lfs_dir.cpp
    lfs/lfs_fetch.cpp
    lfs/lfs_fetch_cache.cpp
    lfs/lfs_file.cpp
    lfs/lfs_file_data.cpp
    lfs/lfs_file_seek.cpp
    lfs/lfs_instance.cpp
    lfs/lfs_lookup.cpp
    lfs/lfs_mount.cpp
    lfs/lfs_records.cpp
    lfs/lfs_remove_rename.cpp
    lfs/lfs_repair.cpp
    lfs/lfs_traverse.cpp)

# The tool's parts, a library so that tests can call them; main.cpp is apart.
set(IW_TOOL_SOURCES
    tool/check.cpp
    tool/edit.cpp
    tool/entry_path.cpp
    tool/examine.cpp
    tool/flash.cpp
    tool/flash_memory.cpp
    tool/fs_lifecycle.cpp
    tool/image_geometry.cpp
    tool/image_tree.cpp
    tool/image_walk.cpp
    tool/info.cpp
    tool/json_list.cpp
    tool/json_out.cpp
    tool/list.cpp
    tool/name_text.cpp
    tool/number_text.cpp
    tool/options.cpp
    tool/pack.cpp
    tool/pack_plan.cpp
    tool/time_attr.cpp
    tool/time_text.cpp
    tool/unpack.cpp)

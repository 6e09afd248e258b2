// The one vocabulary of what is wrong with an image: each problem a kind, a
// place (an entry's path, or a pair or block) and a message; every action
// words its lines and JSON from these records, so all say the same thing.
#ifndef IW_DAMAGE_H
#define IW_DAMAGE_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// damage: the image is wrong; repair: what the core mends on its first change.
enum class Severity { damage, repair };

enum class DamageKind {
    commit_crc,        // a pair's newest block holds a bad or cut-off commit
    copies_disagree,   // both blocks of a pair of one revision, not alike
    tail_outside,      // a pair's tail names blocks outside the device
    read,              // a pair, entry or file that cannot be read
    walk,              // the core's own walk of the blocks in use fails
    name,              // a name that is no plain path component
    nameless,          // an entry with contents but no name
    duplicate_name,    // a name that does not lead to its entry
    name_order,        // a name out of its directory's order
    time_width,        // a time attribute of the wrong width
    structure,         // an entry whose type and contents disagree
    size,              // a stored size the image cannot hold
    block_outside,     // data blocks outside the device
    block_repeat,      // a skip-list that visits a block twice
    block_shared,      // a data block of two owners
    directory_loop,    // a directory or chain of pairs leading back
    shared_directory,  // a pair of two directories
    off_list,          // a directory pair missing from the metadata list
    unreached,         // blocks in use that no entry reaches
    orphan,            // a pair no directory names, or recorded orphans
    pending_move,      // a move the global state holds unfinished
};

struct Damage {
    Severity severity = Severity::damage;
    DamageKind kind = DamageKind::read;
    std::string place;    // stored path bytes ("" the root), or "pair {a, b}"...
    bool is_path = true;  // place is an entry's path
    int64_t block = -1;   // the block concerned, when there is one
    std::string message;
};

using DamageList = std::vector<Damage>;

Damage path_damage(DamageKind kind, const std::string &path, const std::string &message,
                   int64_t block = -1);
Damage place_damage(Severity severity, DamageKind kind, const std::string &where,
                    const std::string &message, int64_t block = -1);

// "commit-crc", "duplicate-name", ...
const char *damage_kind_name(DamageKind kind);
// "damage" or "needs repair"
const char *severity_text(Severity severity);

// The place as lines show it: a path escaped as names are, "/" for the root.
std::string damage_place_text(const Damage &d);

// "damage: /a/b: name contains '/'": the line every action prints for it.
std::string damage_line(const Damage &d);

// Writes damage_line of `d` and a line end to `out`.
void print_damage_line(const Damage &d, FILE *out);

// "{a, b}"
std::string pair_text(uint32_t a, uint32_t b);

#endif

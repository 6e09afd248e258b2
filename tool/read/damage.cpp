// Wording of the damage records: see damage.h.
#include "read/damage.h"

#include "read/name_text.h"

// Builds damage records and turns them into text. The two constructors fix is_path, which
// damage_place_text later uses to choose between escaping a path and printing the place unchanged.
// damage_line joins severity, place and message, and print_damage_line writes the result; the kind
// is left out of that line and has its own names in damage_kind_name.
Damage path_damage(DamageKind kind, const std::string &path, const std::string &message,
                   int64_t block) {
    return Damage{Severity::damage, kind, path, true, block, message};
}

// Unlike path_damage, which fixes the severity at damage, this lets the caller record something
// that only needs repair.
Damage place_damage(Severity severity, DamageKind kind, const std::string &where,
                    const std::string &message, int64_t block) {
    return Damage{severity, kind, where, false, block, message};
}

const char *damage_kind_name(DamageKind kind) {
    switch (kind) {
        case DamageKind::commit_crc:
            return "commit-crc";
        case DamageKind::copies_disagree:
            return "copies-disagree";
        case DamageKind::tail_outside:
            return "tail-outside";
        case DamageKind::read:
            return "read";
        case DamageKind::walk:
            return "walk";
        case DamageKind::name:
            return "name";
        case DamageKind::nameless:
            return "nameless";
        case DamageKind::duplicate_name:
            return "duplicate-name";
        case DamageKind::name_order:
            return "name-order";
        case DamageKind::time_width:
            return "time-width";
        case DamageKind::structure:
            return "structure";
        case DamageKind::size:
            return "size";
        case DamageKind::block_outside:
            return "block-outside";
        case DamageKind::block_repeat:
            return "block-repeat";
        case DamageKind::block_shared:
            return "block-shared";
        case DamageKind::directory_loop:
            return "directory-loop";
        case DamageKind::shared_directory:
            return "shared-directory";
        case DamageKind::off_list:
            return "off-list";
        case DamageKind::unreached:
            return "unreached";
        case DamageKind::orphan:
            return "orphan";
        case DamageKind::pending_move:
            return "pending-move";
    }
    // Reached only by a value outside the enumerators. With no default in the switch, compilers
    // can warn when a new kind lacks a case.
    return "unknown";
}

const char *severity_text(Severity severity) {
    // A third severity would also read "needs repair" until it is handled here.
    return severity == Severity::damage ? "damage" : "needs repair";
}

std::string damage_place_text(const Damage &d) {
    if (!d.is_path) {
        return d.place;
    }
    return d.place.empty() ? "/" : name_text(d.place);
}

std::string damage_line(const Damage &d) {
    return std::string(severity_text(d.severity)) + ": " + damage_place_text(d) + ": " +
           d.message;
}

void print_damage_line(const Damage &d, FILE *out) {
    // The text goes out through fputs, not as a format, so a percent sign in a name prints as it
    // stands.
    std::fputs((damage_line(d) + "\n").c_str(), out);
}

// Keeps the order given: 5 and 2 become "{5, 2}", not sorted.
std::string pair_text(uint32_t a, uint32_t b) {
    return "{" + std::to_string(a) + ", " + std::to_string(b) + "}";
}

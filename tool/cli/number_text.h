// Numbers as the command line writes them: decimal or 0x hexadecimal, sizes
// with an optional K, M, G (or KiB, MiB, GiB) suffix in powers of 1024. Each
// parser says in words what is wrong with a text it refuses.
#ifndef IW_NUMBER_TEXT_H
#define IW_NUMBER_TEXT_H

#include <cstdint>
#include <string>

// A byte count of at most `max`. False with *problem set when the text is no
// such size or exceeds `max`.
bool parse_size(const std::string &text, uint64_t max, uint64_t *value,
                std::string *problem);

// A whole number, optionally negative, within [min, max]; no suffixes.
bool parse_integer(const std::string &text, int64_t min, int64_t max, int64_t *value,
                   std::string *problem);

#endif

// Numbers as the command line writes them: decimal or 0x hexadecimal, sizes
// with an optional K, M, G (or KiB, MiB, GiB) suffix in powers of 1024. Each
// parser says in words what is wrong with a text it refuses. Also counts and
// sizes as the tool prints them.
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

// Numbers as the tool prints them.

// "1 file", "2 files": `count` with the word that fits it.
std::string count_text(uint64_t count, const char *one, const char *many);

// `bytes` in the largest of KiB, MiB, GiB that keeps it at 1 or more, with one
// decimal unless it is whole ("616 KiB", "4.5 KiB"); empty below 1 KiB.
std::string human_size(uint64_t bytes);

// "630784 bytes (616 KiB)", "3 bytes", "1 byte".
std::string byte_text(uint64_t bytes);

// "630784 bytes, 616 KiB": the same for a parenthesised list.
std::string bytes_and_size(uint64_t bytes);

// `bytes` written as `example` (a size the user gave) is written: with its
// suffix (rounded up to whole units), in 0x hexadecimal, or in decimal.
std::string size_as_written(uint64_t bytes, const std::string &example);

#endif

// The unpack action: every file and directory of an image written below a
// host destination, with the stored modification times.
#ifndef IW_UNPACK_H
#define IW_UNPACK_H

int action_unpack();

#endif

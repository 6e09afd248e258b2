// The cat action: the bytes of one file of the image on standard output, for
// scripts; every message goes to standard error.
#ifndef IW_CAT_H
#define IW_CAT_H

int action_cat();

#endif

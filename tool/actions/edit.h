// Editing an existing image: add packs a host tree (or list) into it as
// create packs one, remove deletes a file or a whole directory. The image
// file is replaced only when the whole edit succeeded.
#ifndef IW_EDIT_H
#define IW_EDIT_H

int action_add();
int action_remove();

#endif

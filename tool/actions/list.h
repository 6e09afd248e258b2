// The list action: the image's tree with sizes and stored times, then its
// creation time.
#ifndef IW_LIST_H
#define IW_LIST_H

int action_list();

#endif

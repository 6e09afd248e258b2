// The list action with --json: the image's tree as one JSON document.
#ifndef IW_JSON_LIST_H
#define IW_JSON_LIST_H

int action_list_json();

#endif

// The message texts of the error codes, untranslated (the catalogue
// translates them when a record is turned into text).
#pragma once

#include "meta_error.h"

namespace mde {

// Which fields of the record fill a text's directives, in order.
enum text_args {
  ARGS_NONE,       // the text is used unchanged
  ARGS_SIZE,       // replica: size
  ARGS_SIZE_MAX,   // replica: size, then the replica maximum
  ARGS_NODE,       // disk set: node
  ARGS_DRIVE,      // disk set: drive
  ARGS_DRIVE_NODE, // disk set: drive, node
  ARGS_NODE_DRIVE, // disk set: node, drive
  ARGS_NODE_SETNO, // disk set: node, setno (as long)
  ARGS_MED_NODE,   // disk set: the mediator daemon's name, node
};

struct md_code_text {
  int code;
  const char *text;  // null: the code has no text of its own
  text_args args = ARGS_NONE;
};

// The entry of code in the table of errclass, or null when the class has no
// table or the table does not know the code (or gives it no text).
const md_code_text *code_text(md_errclass_t errclass, int code);

// "unknown ... error code %d" for a class that has a table, else null.
const char *fallback_text(md_errclass_t errclass);

}  // namespace mde

// SPDX-License-Identifier: GPL-3.0-or-later
// What can happen to an input of a batch run that is no report: the kinds that its error
// records name, shared by the input walk, the broker and the records.
#pragma once

enum class error_kind {
  open,     // the input could not be queried or opened (its message: the system's text)
  read,     // the worker could not read the whole file (it shrank, or the read failed)
  walk,     // a directory could not be listed, or it is one of its own ancestors (a loop)
  name,     // a name in a list that names nothing (an empty one)
  crashed,  // the worker died of a signal while it held the file
  timeout,  // the worker took longer than --timeout on the file
  memory,   // the worker needed more memory than --max-memory for the file
  libbfd,   // libbfd could not open the image at all
  worker,   // what the worker sent as the file's report is not one
  protocol,   // the worker broke the hand-off's protocol while it held the file (its message says
              // how): it was ended
  resources,  // the system refused what the file's worker needed (a process, a socket, a pipe)
};

// The kind's name in records: "open", "read", ..., as listed above.
const char* error_kind_name(error_kind kind);

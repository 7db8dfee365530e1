// SPDX-License-Identifier: GPL-3.0-or-later
// The run's status codes: what main returns and the shell sees as the exit status.
#pragma once

enum run_status : int {
  status_ok = 0,
  status_usage = -1,         // not exactly one argument
  status_no_such_file = -2,  // the file-status query failed
  status_cannot_open = -3,   // opening the file for reading failed
  status_no_memory = -4,     // the image buffer could not be allocated
  status_short_read = -5,    // the read gave fewer bytes than the size
  status_bfd_open = -6,      // the object-file library could not open the file
  status_write_failed = -7,  // the report could not be written to standard output
  status_no_sandbox = -8,    // VASKOL_SANDBOX=require, and a layer of the sandbox did not hold
};

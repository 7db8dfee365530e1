// SPDX-License-Identifier: GPL-3.0-or-later
// A worker that a file has taken over, for the tests alone: the test build of vaskol-batch
// (vaskol-batch-hostile) compiles batch/worker.cpp with VASKOL_HOSTILE_WORKER, and its worker
// then acts as hostile code inside it would, once its sandbox is entered and the file is read,
// when the file begins with "VASKOL-HOSTILE:" and the name of an act. The program that users run
// has none of this.
#pragma once

#include <string>

#include "batch/handoff.h"
#include "report/file_image.h"
#include "report/report.h"

// What the worker does next, the hostile act done.
enum class hostile_outcome {
  none,      // no act: the file is served as any other
  answered,  // the act answered, or chose not to: the request is done with
  report,    // the act changed `*report` (or the state of the worker): send it as it is
};

// Acts as the file's marker says, if it has one. `report` is the file's true report.
hostile_outcome act_as_hostile(const handoff_request& request, const file_image& image,
                               file_report* report);

// SPDX-License-Identifier: GPL-3.0-or-later
// The typical files that the records' and the index's benchmarks make reports of.
#pragma once

#include "tests/support/pe_writer.h"

// The sample that `make run` shows: a PE image of 5 sections and two version records.
fixture::bytes pe_of_5_sections();

// A static library as a build makes one: 100 COFF objects of 3 sections each, named like
// sources.
fixture::bytes archive_of_100_members();

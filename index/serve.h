// SPDX-License-Identifier: GPL-3.0-or-later
// vaskol-index's serve command: a local, read-only web page over an index, its views also given
// as JSON, served by GNU libmicrohttpd from a fixed pool of threads.
#pragma once

#include <string>

// Serves the index at `db_path` until the process gets SIGINT or SIGTERM, with the options of
// argv[first...] (--port=N, --address=A, --help). Returns the program's exit status: 0 once
// stopped by a signal, 2 for a usage error, 3 when the index cannot be used, 4 when the socket
// cannot be made or the sandbox is required and missing.
int run_serve(const std::string& db_path, int argc, char** argv, int first);

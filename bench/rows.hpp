#pragma once
// The row table of kestrum-bench. Each area adds its rows in its own file; a new area adds a
// function here and a call in rows.cpp.

#include <string>
#include <string_view>

#include "bench/harness.hpp"

namespace kestrum::bench {

// Every row, in the order they run and print.
RowTable all_rows();

void add_tcp_rows(RowTable& rows);
void add_shared_fs_rows(RowTable& rows);
void add_metadata_rows(RowTable& rows);
void add_local_store_rows(RowTable& rows);
void add_client_rows(RowTable& rows);
void add_daemon_rows(RowTable& rows);
// Needs the _native module built (KESTRUM_BENCH_PYTHON_PATH).
void add_python_rows(RowTable& rows);
// Several writer processes through the Python module into one Redis (also needs the module).
void add_stream_rows(RowTable& rows);

// The first argument that makes kestrum-bench run run_raw_stream_writer (then given the Redis
// host and port, the cluster, the writer's name and the milliseconds to write): the raw side of
// the stream rows as a process of its own.
inline constexpr std::string_view kRawStreamFlag = "--raw-stream-writer";
int run_raw_stream_writer(const std::string& host, int port, const std::string& cluster, const std::string& writer,
                          long duration_ms);

}  // namespace kestrum::bench

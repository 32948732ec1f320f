#pragma once
// The row table of kestrum-bench. Each area adds its rows in its own file; a new area adds a
// function here and a call in rows.cpp.

#include "bench/harness.hpp"

namespace kestrum::bench {

// Every row, in the order they run and print.
RowTable all_rows();

void add_tcp_rows(RowTable& rows);
void add_shared_fs_rows(RowTable& rows);
void add_metadata_rows(RowTable& rows);
void add_local_store_rows(RowTable& rows);
void add_client_rows(RowTable& rows);

}  // namespace kestrum::bench

/*
 * Hands one table to each area's function in turn, so call order sets row order.
 */
#include "bench/rows.hpp"

namespace kestrum::bench {

RowTable all_rows() {
    RowTable rows;
    add_tcp_rows(rows);
    add_shared_fs_rows(rows);
    add_metadata_rows(rows);
    add_local_store_rows(rows);
    // Also appends the shared_fs batch rows.
    add_client_rows(rows);
    add_daemon_rows(rows);
    add_python_rows(rows);
    add_stream_rows(rows);
    return rows;
}

}  // namespace kestrum::bench

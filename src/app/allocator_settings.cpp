// jemalloc's settings, read by the allocator before main() runs.
//
// Its background thread purges on its own, and unused pages go back to the
// system a second after they were freed (none are kept "muzzy"): the memory
// of a busy spell returns at rest while the pages a steady load reuses at
// once stay with it. Each thread allocates from its own cache and arena, so
// the I/O loops never queue at a lock of the allocator.
extern "C" {
// The name is jemalloc's.
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
}

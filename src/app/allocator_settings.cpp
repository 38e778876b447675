// jemalloc's settings, read by the allocator before main() runs.
//
// The background thread purges on its own, and unused pages go back to the
// system a second after they were freed (none are kept "muzzy"): the memory
// of a busy spell returns at rest while the pages a steady load reuses at
// once stay. One arena per core the process runs on, picked by the core a
// thread is on, keeps the I/O loops (one per core) apart.
extern "C" {
// NOLINTNEXTLINE: the name is jemalloc's.
const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
}

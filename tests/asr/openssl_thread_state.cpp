// Under the leak checker: OpenSSL keeps a random generator per thread, freed when that thread ends. The recognizer
// clients' network threads may still be ending when the process exits, so their generators are reported although
// nothing of ours holds them. Only those two per-thread generators are exempt; finding them by name needs the full
// unwinder (OpenSSL's frames carry no frame pointers).
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

extern "C" const char* __lsan_default_suppressions() {
    return "leak:RAND_get0_public\n"
           "leak:RAND_get0_private\n";
}

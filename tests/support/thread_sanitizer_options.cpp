// Linked into each suite of the ThreadSanitizer build only.
//  - second_deadlock_stack: a lock-order report shows where both locks were taken.
//  - halt_on_error stays off, so that one run lists every race it meets; the suite still fails on any report.
extern "C" const char* __tsan_default_options() {
    return "second_deadlock_stack=1:history_size=4";
}

// Exemptions, for libraries built without the sanitizer only (each with its reason).
extern "C" const char* __tsan_default_suppressions() {
    return "";
}

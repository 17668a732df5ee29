// Under the leak checker: OpenSSL keeps a random generator per thread, freed when that thread ends. The recognizer
// clients' network threads may still be ending when the process exits, so their generators are reported although
// nothing of ours holds them. OpenSSL's frames carry neither frame pointers nor symbols here, so the exemption
// names its library; it holds for this suite only.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libcrypto.so\n";
}

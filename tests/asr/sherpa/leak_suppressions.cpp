// Under the leak checker: ONNX Runtime and the recognizer library keep process-wide allocations (thread pools,
// registries, the logger) until the process ends. Only those two libraries are exempt.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libonnxruntime.so\n"
           "leak:libsherpa-onnx-c-api.so\n";
}

// Under the leak checker: OpenSSL's PKCS#7 verification leaves a memory buffer behind on some damaged signatures
// (inside PKCS7_verify, on its own error path; nothing of ours holds it). The damaged-file tests feed it such
// signatures on purpose. OpenSSL's frames carry no frame pointers here, so the exemption names its library; it
// holds for this suite only.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libcrypto.so\n";
}

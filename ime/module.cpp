// Module identity of the text-input-processor library.
extern "C" __attribute__((visibility("default"))) const char* WordlarkImeModuleName() { return "WordlarkIme"; }

#include "core/process_end.hpp"

namespace qm {

namespace {
std::stop_source& process_end() {
    // Never destroyed: threads may still read it while static objects go at the end.
    static auto* source = new std::stop_source;
    return *source;
}
}  // namespace

void begin_process_end() { process_end().request_stop(); }

std::stop_token process_end_token() { return process_end().get_token(); }

}  // namespace qm

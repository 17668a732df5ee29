#include "coordinator/guarded.hpp"
#include "lib/app/run.hpp"

int main() {
    // A wrong nesting of the Coordinator's state-group locks is logged with both groups' names rather than ending
    // the user's program (tests and sanitizer builds keep it fatal).
    qm::coord::keep_running_on_wrong_lock_nesting();
    qm::shell::run();
}

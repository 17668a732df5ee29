// Values that the build supplies (see QM_VOLCENGINE_DEFAULT_APP_KEY in the top-level CMakeLists.txt).
#include "persistence/credentials/provider_endpoints.hpp"

#ifndef QM_VOLCENGINE_DEFAULT_APP_KEY
#define QM_VOLCENGINE_DEFAULT_APP_KEY ""
#endif

namespace qm::creds {

std::string_view builtin_volcengine_app_key() { return QM_VOLCENGINE_DEFAULT_APP_KEY; }

}  // namespace qm::creds

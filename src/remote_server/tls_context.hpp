#pragma once
// The TLS configuration as the server uses it. Heavy (Asio's TLS): include it only in .cpp files.
#include <utility>  // before asio on g++ 12

#include <boost/asio/ssl/context.hpp>

#include "remote_server/certificate.hpp"

namespace qm::remote {

struct TlsConfig {
    boost::asio::ssl::context context{boost::asio::ssl::context::tls_server};
};

}  // namespace qm::remote

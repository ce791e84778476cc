// Boost.Asio's OpenSSL streams, compiled once for the whole tree (see CMakeLists.txt).
#include <boost/asio/ssl/impl/src.hpp>

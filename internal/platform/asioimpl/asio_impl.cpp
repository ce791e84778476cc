// Boost.Asio's non-template code, compiled once for the whole tree (see CMakeLists.txt).
#include <boost/asio/impl/src.hpp>

// The one translation unit of the tree that compiles Boost.JSON. Link tw_json and include
// <boost/json.hpp> (in .cpp files only) to use it.
#include <boost/json/src.hpp>

// The one translation unit that compiles Beast (separate compilation keeps every other file light).
#include <boost/beast/src.hpp>

// The one translation unit that compiles Asio (separate compilation keeps every other file light).
#include <boost/asio/impl/src.hpp>

#pragma once

// The one place the loop library comes in: standalone, without Boost, and
// without the deprecated interfaces.
#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#ifndef ASIO_NO_DEPRECATED
#define ASIO_NO_DEPRECATED
#endif

#include <asio.hpp>

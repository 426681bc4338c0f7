#pragma once

// How the loop library is built here: standalone, without Boost, and without
// the deprecated interfaces. Every file that uses it includes this first and
// then only the library's headers for what it uses: all of it costs every
// file that includes it a second of compiling, in every build.
#ifndef ASIO_STANDALONE
#define ASIO_STANDALONE
#endif
#ifndef ASIO_NO_DEPRECATED
#define ASIO_NO_DEPRECATED
#endif

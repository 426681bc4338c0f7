/*
 * Loads the OpenSSL library at run time and fills a table of its functions, so the program can
 * start without it and report its absence. The table is handed out only when every listed function
 * was found.
 */
#include "openssl_library.hpp"

#include <dlfcn.h>

namespace gocl::platform {
namespace {

// The library's major version fixes its interface; its name says which.
constexpr const char* libraryName = "libssl.so.3";

struct Loaded {
    OpenSsl functions;
    std::string error;
};

Loaded load() {
    Loaded loaded;
    // The handle is never closed, since the table's pointers lead into the library.
    void* library = ::dlopen(libraryName, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = ::dlerror();
        loaded.error = why != nullptr ? why : std::string("cannot load ") + libraryName;
        return loaded;
    }
// Looks a function up by its name as text and casts it to its declared type; the first one missing
// ends `load` with an error.
#define GOCL_FIND_FUNCTION(name)                                                          \
    loaded.functions.name = reinterpret_cast<decltype(&::name)>(::dlsym(library, #name)); \
    if (loaded.functions.name == nullptr) {                                               \
        loaded.error = std::string(libraryName) + " lacks " #name;                        \
        return loaded;                                                                    \
    }
    GOCL_OPENSSL_FUNCTIONS(GOCL_FIND_FUNCTION)
#undef GOCL_FIND_FUNCTION
    return loaded;
}

}  // namespace

const OpenSsl* loadOpenSsl(std::string& error) {
    static const Loaded loaded = load();  // thread-safe, once
    // A failed load is remembered too: later calls repeat its message without trying again.
    error = loaded.error;
    return loaded.error.empty() ? &loaded.functions : nullptr;
}

}  // namespace gocl::platform

/*
 * Reads a whole file through the bounded reader and turns its refusals into errors that begin with
 * the path.
 */
#include "files.hpp"

#include "platform/bounded_file.hpp"

namespace gocl::platform {

Result<std::string> readFileIfPresent(const std::string& path) {
    BoundedRead read = readBoundedFile(path, ownFileSizeLimit);
    // Tested before the other refusals, which all become errors.
    if (read.refusal && read.refusal->kind == FileRefusal::Kind::absent) return {};
    if (read.refusal) return {{}, Error{path + ": " + read.refusal->text}};
    if (passesLimit(read, ownFileSizeLimit)) {
        return {{}, Error{path + ": larger than " + std::to_string(ownFileSizeLimit) + " bytes"}};
    }
    return {std::move(read.text), std::nullopt};
}

}  // namespace gocl::platform

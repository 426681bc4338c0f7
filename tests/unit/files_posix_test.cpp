/*
 * Checks that the client's own file is read and appended to only when it is a regular file within
 * the size limit. For each parameter, SetUp makes a fresh folder and puts one kind of thing at
 * `path_`; both tests then run against it through `watched`, which turns a read stuck on a FIFO
 * into a failure. An absent file is no error: it reads as empty and is created by an append. A
 * refusal is compared as the path followed by the expected text.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>

#include "platform/files.hpp"

namespace gocl::platform {
namespace {

using namespace std::chrono_literals;

// What stands where the client looks for its file.
enum class Kind { absent, regular, atTheLimit, overTheLimit, sparseHuge, fifo, folder, endlessDevice, linkToDevice };

// An entry that leaves out appendRefusal gets a copy of refusal. That works because members are
// initialised in the order they are declared, so refusal has to stay first.
struct FileCase {
    const char* name;
    Kind kind;
    // The error after "PATH: "; empty when the file is read.
    std::string refusal;
    // The same for appending, which opens a folder for writing and so fails earlier.
    std::string appendRefusal = refusal;
};

void PrintTo(const FileCase& c, std::ostream* out) { *out << c.name; }

const std::string notRegular = "not a regular file";
// The number is written out instead of being built from ownFileSizeLimit, so the two have to be
// changed together.
const std::string tooLarge = "larger than 1048576 bytes";
const std::string someLines = "# pinned\nchat.example:7453 AA:BB\n";

class OwnFile : public testing::TestWithParam<FileCase> {
protected:
    void SetUp() override {
        // mkdtemp writes the folder's real name over the six X characters, which is why it gets
        // the string's own buffer and `pattern` is read again afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "gocl-files-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        path_ = folder_ + "/known_servers";
        // Comes last, as it uses `path_` and, for the endless device, replaces it.
        make(GetParam().kind);
    }

    // Removing the folder removes a symbolic link in it but not what the link points to, so
    // /dev/zero is left alone.
    void TearDown() override { std::filesystem::remove_all(folder_); }

    void make(Kind kind) {
        switch (kind) {
            case Kind::absent:
                return;
            case Kind::regular:
                std::ofstream(path_) << someLines;
                return;
            case Kind::atTheLimit:
            case Kind::overTheLimit:
            case Kind::sparseHuge: {
                // The temporary stream is closed at the end of this statement, so the lines are in
                // the file before it is resized. Growing it then adds zero bytes after them, and
                // the file still begins with someLines.
                std::ofstream(path_) << someLines;
                const auto size = kind == Kind::atTheLimit     ? ownFileSizeLimit
                                  : kind == Kind::overTheLimit ? ownFileSizeLimit + 1
                                                               : std::uintmax_t{2} << 30;
                std::filesystem::resize_file(path_, size);  // sparse: costs no disk
                return;
            }
            case Kind::fifo:
                // Nobody opens the other end, so a plain blocking open for reading would wait
                // here.
                ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
                return;
            case Kind::folder:
                std::filesystem::create_directory(path_);
                return;
            case Kind::endlessDevice:
                path_ = "/dev/zero";
                return;
            case Kind::linkToDevice:
                std::filesystem::create_symlink("/dev/zero", path_);
                return;
        }
    }

    // Runs `read` with a watchdog: a read that waits on a FIFO is freed by a
    // writer coming and going, and the test fails instead of hanging.
    template <class Read>
    auto watched(Read read) {
        // launch::async forces a thread of its own; a deferred call would not start until get()
        // and could not be timed.
        auto running = std::async(std::launch::async, read);
        if (running.wait_for(5s) != std::future_status::ready) {
            ADD_FAILURE() << "the read waited on " << path_;
            // Without O_NONBLOCK this open would itself wait if no reader were there; with it, it
            // fails at once. Closing the only writer gives the reader an end of file.
            const int writer = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
        }
        // Waits for the thread to finish, also after the failure was noted, so the captured
        // references stay valid while `read` runs.
        return running.get();
    }

    std::string folder_;
    std::string path_;
};

TEST_P(OwnFile, IsReadOnlyWhenARegularFileWithinTheLimit) {
    const FileCase& c = GetParam();
    const Result<std::string> read = watched([this] { return readFileIfPresent(path_); });
    if (!c.refusal.empty()) {
        ASSERT_TRUE(read.error) << "read " << read.value.size() << " bytes";
        EXPECT_EQ(read.error->text, path_ + ": " + c.refusal);
        // A refused file must not leave part of its content in the value.
        EXPECT_EQ(read.value, "");
        return;
    }
    ASSERT_FALSE(read.error) << read.error->text;
    const std::size_t expected = c.kind == Kind::absent       ? 0
                                 : c.kind == Kind::atTheLimit ? ownFileSizeLimit
                                                              : someLines.size();
    EXPECT_EQ(read.value.size(), expected);
    if (c.kind != Kind::absent) {
        EXPECT_TRUE(read.value.starts_with(someLines));
    }
}

TEST_P(OwnFile, IsAppendedToOnlyWhenARegularFileWithinTheLimit) {
    const FileCase& c = GetParam();
    std::string seen;
    const std::optional<Error> failure = watched([&] {
        return appendLocked(folder_, path_, [&](std::string_view current) {
            // Copied into a string because `seen` is used after the call, when the view may no
            // longer be valid.
            seen = current;
            return std::string("new:1 FF\n");
        });
    });
    if (!c.appendRefusal.empty()) {
        ASSERT_TRUE(failure) << "appended after reading " << seen.size() << " bytes";
        EXPECT_EQ(failure->text, path_ + ": " + c.appendRefusal);
        // The callback must not have been given any content when the file is refused.
        EXPECT_EQ(seen, "") << "the addition was asked for";
        return;
    }
    ASSERT_FALSE(failure) << failure->text;
    // Read directly and not with readFileIfPresent: in the case at the limit, the nine added bytes
    // take the file past the limit, and that function would refuse it.
    std::ifstream file(path_, std::ios::binary);
    const std::string after{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    EXPECT_EQ(after, seen + "new:1 FF\n");
}

// Only the folder needs a second text: opening it for writing fails with the system's own message
// before its kind is looked at.
INSTANTIATE_TEST_SUITE_P(Cases, OwnFile,
                         testing::Values(FileCase{"absent", Kind::absent, ""}, FileCase{"regular", Kind::regular, ""},
                                         FileCase{"at_the_limit", Kind::atTheLimit, ""},
                                         FileCase{"one_byte_over_the_limit", Kind::overTheLimit, tooLarge},
                                         FileCase{"sparse_two_gib", Kind::sparseHuge, tooLarge},
                                         FileCase{"fifo", Kind::fifo, notRegular},
                                         FileCase{"folder", Kind::folder, notRegular, "Is a directory"},
                                         FileCase{"endless_device", Kind::endlessDevice, notRegular},
                                         FileCase{"link_to_an_endless_device", Kind::linkToDevice, notRegular}),
                         [](const testing::TestParamInfo<FileCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace gocl::platform

#include <gtest/gtest.h>

#include "wire.hpp"

namespace gocl {
namespace {

TEST(ConnectionErrorText, NamesTheOperationAndBothEnds) {
    EXPECT_EQ(connectionErrorText("read", "127.0.0.1:5000", "127.0.0.1:9000", "read: Connection reset by peer"),
              "read tcp 127.0.0.1:5000->127.0.0.1:9000: read: Connection reset by peer");
    EXPECT_EQ(connectionErrorText("write", "[::1]:5000", "[::1]:9000", closedConnectionDetail),
              "write tcp [::1]:5000->[::1]:9000: use of closed network connection");
}

}  // namespace
}  // namespace gocl

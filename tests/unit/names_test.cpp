#include <gtest/gtest.h>

#include "names.hpp"

namespace gocl::server {
namespace {

using std::string_literals::operator""s;

TEST(AcceptableName, TakesPrintableUtf8AndRefusesControlsBlanksAndBadBytes) {
    struct Case {
        std::string name;
        bool acceptable;
    };
    for (const Case& c :
         {Case{"alice", true}, Case{"caf\xc3\xa9", true}, Case{"\xe4\xb8\xad\xe6\x96\x87", true},
          Case{"\xf0\x9f\x98\x80", true}, Case{std::string(64, 'x'), true}, Case{std::string(65, 'x'), false},
          Case{"", false}, Case{"a b", false}, Case{"a\tb", false}, Case{"a\nb", false}, Case{"a\0b"s, false},
          Case{"\x1b[2J", false}, Case{"del\x7f", false}, Case{"c1\xc2\x85", false}, Case{"c1\xc2\x9f", false},
          Case{"nbsp\xc2\xa0", false}, Case{"ideographic\xe3\x80\x80space", false}, Case{"line\xe2\x80\xa8sep", false},
          Case{"lone\x9b", false}, Case{"bad\xff", false}, Case{"cut\xc3", false}, Case{"overlong\xc0\xaf", false},
          Case{"surrogate\xed\xa0\x80", false}, Case{"past\xf4\x90\x80\x80", false},
          // Names that would look like "alice" in every notice.
          Case{"alice\u200b", false}, Case{"ali\u200dce", false}, Case{"\ufeffalice", false},
          Case{"al\u00adice", false}, Case{"\u202ealice", false}, Case{"\u2066alice", false},
          Case{"alice\u3164", false}, Case{"alice\uffa0", false}, Case{"alice\ufe0f", false},
          Case{"alice\U000e0041", false}, Case{"alice\u2062", false},
          // Names that show nothing: blanks, or marks with nothing to sit on.
          Case{"\u2800", false}, Case{"a\u2800b", false}, Case{"\u3164", false}, Case{"\u0301", false},
          Case{"\u0301alice", false}, Case{"\u20dd", false}, Case{"\u0903x", false},
          // Their visible neighbours stay acceptable, a mark on a letter too.
          Case{"\u3163\u3165", true}, Case{"\u2070", true}, Case{"\u00ac\u00ae", true}, Case{"\u2801", true},
          Case{"\u00e9", true}, Case{"\u0915\u093f", true}, Case{"\u02ff", true}, Case{"\u0370", true},
          // Nothing anyone agreed on: unassigned, noncharacters, private use.
          Case{"alice\u0378", false}, Case{"alice\uffff", false}, Case{"alice\ufdd0", false},
          Case{"alice\U0001fffe", false}, Case{"alice\ue000", false}, Case{"alice\U000f0000", false},
          // One writing of each name: "jos\u00e9" typed, never "jose" and a mark.
          Case{"jose\u0301", false}, Case{"jos\u00e9", true}, Case{"\u212b", false}, Case{"\u00c5", true}}) {
        EXPECT_EQ(isAcceptableName(c.name), c.acceptable) << testing::PrintToString(c.name);
    }
}

}  // namespace
}  // namespace gocl::server

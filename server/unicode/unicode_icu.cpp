// The system's ICU: its character properties, its NFC check and its spoof
// checker's skeletons, kept as current as the system's Unicode.
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>
#include <unicode/uversion.h>

#include <memory>

#include "unicode_rules.hpp"

namespace gocl::server::unicode {
namespace {

// The braille pattern with no dots is a symbol to Unicode, and a blank on
// every screen.
constexpr char32_t brailleBlank = 0x2800;

icu::UnicodeString fromUtf8(std::string_view text) {
    // The length goes in beside the pointer, so the view needs no terminating null; it must fit in
    // 32 bits.
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

struct SpoofCheckerClose {
    void operator()(USpoofChecker* checker) const { uspoof_close(checker); }
};

// Made once; asking it for skeletons changes nothing in it.
const USpoofChecker* spoofChecker() {
    // The first call runs the lambda, once even when threads race for it. A failed open is kept as
    // null and not tried again, so skeleton then returns plain text for the rest of the run.
    static const std::unique_ptr<USpoofChecker, SpoofCheckerClose> checker = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<USpoofChecker, SpoofCheckerClose> made(uspoof_open(&status));
        if (U_FAILURE(status)) made.reset();
        return made;
    }();
    return checker.get();
}

}  // namespace

bool isRefusedInName(char32_t c) {
    const auto code = static_cast<UChar32>(c);
    // ICU's own data decides what is unassigned, so a character newer than the installed ICU is
    // refused until ICU is updated.
    switch (u_charType(code)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_UNASSIGNED:
        case U_PRIVATE_USE_CHAR:
        case U_SURROGATE:
        case U_SPACE_SEPARATOR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return true;
        default:
            break;
    }
    // Some blanks sit in ordinary categories: the Hangul filler U+3164 counts as a letter, passes
    // the switch and is caught here as default-ignorable.
    return c == brailleBlank || u_isUWhiteSpace(code) ||
           u_hasBinaryProperty(code, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) ||
           u_hasBinaryProperty(code, UCHAR_NONCHARACTER_CODE_POINT);
}

// The macro turns the category into a single bit, tested at once against the three mark
// categories: nonspacing, spacing and enclosing.
bool isMark(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0; }

bool isNormalized(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return false;
    const bool normalized = nfc->isNormalized(fromUtf8(text), status);
    return U_SUCCESS(status) && normalized;
}

std::string skeleton(std::string_view text) {
    const USpoofChecker* checker = spoofChecker();
    if (checker == nullptr) return std::string(text);
    icu::UnicodeString looks;
    UErrorCode status = U_ZERO_ERROR;
    // A skeleton is for comparing, not for showing: a Cyrillic "а" and a Latin "a" give the same
    // one.
    uspoof_getSkeletonUnicodeString(checker, 0, fromUtf8(text), looks, &status);
    if (U_FAILURE(status)) return std::string(text);
    std::string skeleton;
    looks.toUTF8String(skeleton);
    return skeleton;
}

std::string version() {
    UVersionInfo icu;
    UVersionInfo unicode;
    u_getVersion(icu);
    u_getUnicodeVersion(unicode);
    // The version parts are bytes; to_string widens them to int, so 15 and 0 print as "15.0".
    return "ICU " + std::to_string(icu[0]) + "." + std::to_string(icu[1]) + ", Unicode " + std::to_string(unicode[0]) +
           "." + std::to_string(unicode[1]);
}

}  // namespace gocl::server::unicode

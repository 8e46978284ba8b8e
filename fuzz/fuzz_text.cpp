// The character sets on any bytes, as a hostile upload's names bring them: every output
// form is what its place can hold, the two outputs agree character for character, and
// code page 437 goes through UTF-8 and back unchanged.
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "platform/dos_path.h"
#include "platform/text_encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string utf8 = text_in_utf8(bytes);
    require(is_utf8(utf8), "an output in UTF-8 that is no UTF-8");
    require(text_length(utf8) == text_length(bytes), "UTF-8 output changed the characters");
    bool complete = false;
    std::string cp437 = text_in_cp437(bytes, &complete);
    require(text_in_cp437(utf8) == cp437, "the two outputs disagree");
    if (complete) require(utf8_from_cp437(cp437) == utf8, "code page 437 output lost a character");
    require(text_in_cp437(utf8_from_cp437(bytes)) == bytes, "code page 437 did not come back");
    std::string value = utf8_text(bytes);
    require(is_utf8(value) && (value == bytes || !is_utf8(bytes)), "a value read wrongly");
    require(
        wildcard_match("*", bytes) && wildcard_match(std::string(text_length(bytes), '?'), bytes),
        "a character that \"?\" does not match");
    return 0;
}

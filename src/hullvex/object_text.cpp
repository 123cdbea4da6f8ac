/*
 * Turns Python objects and types into UTF-8 text for messages. str_text first asks the string for
 * its own UTF-8 form; when that fails, surrogate_safe_text encodes the string with surrogates let
 * through and decode_utf8_lossy replaces what is not well-formed. object_text builds on str_text
 * and puts a placeholder where str() raised.
 */
#include "hullvex/object_text.hpp"

#include <cstddef>
#include <string_view>

#include "hullvex/pending_error.hpp"
#include "pyshared/ref.hpp"

namespace hullvex::binding {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// A length of 0 marks a byte that cannot start a multi-byte sequence: a stray continuation byte,
// C0, C1 or F5..FF. ASCII also gets 0, so the decoder handles it before asking.
struct LeadByte {
    std::size_t length;
    unsigned char second_min;
    unsigned char second_max;
};

// The well-formed UTF-8 ranges: the lead byte fixes the length and the range
// of the second byte; later bytes are always 80..BF.
constexpr LeadByte lead_byte(unsigned char byte) noexcept {
    if (byte >= 0xC2 && byte <= 0xDF) return {2, 0x80, 0xBF};
    if (byte == 0xE0) return {3, 0xA0, 0xBF};
    // ED also lies in the E1..EF range below, so this test must come first; its upper bound of 9F
    // is what shuts out encoded surrogates.
    if (byte == 0xED) return {3, 0x80, 0x9F};
    if (byte >= 0xE1 && byte <= 0xEF) return {3, 0x80, 0xBF};
    if (byte == 0xF0) return {4, 0x90, 0xBF};
    if (byte >= 0xF1 && byte <= 0xF3) return {4, 0x80, 0xBF};
    if (byte == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// Decodes leniently: each maximal ill-formed subsequence becomes one U+FFFD,
// the practice Unicode recommends and the interpreter's "replace" follows.
Text decode_utf8_lossy(std::string_view bytes) {
    Text out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (byte < 0x80) {
            out.push_back(bytes[i++]);
            continue;
        }
        const LeadByte lead = lead_byte(byte);
        // Counts the bytes from i that form a well-formed prefix, stopping at the first wrong byte
        // or the end of input.
        std::size_t valid = lead.length == 0 ? 0 : 1;
        if (valid == 1 && i + 1 < bytes.size()) {
            const auto second = static_cast<unsigned char>(bytes[i + 1]);
            if (second >= lead.second_min && second <= lead.second_max) {
                valid = 2;
                while (valid < lead.length && i + valid < bytes.size() &&
                       (static_cast<unsigned char>(bytes[i + valid]) & 0xC0) == 0x80) {
                    ++valid;
                }
            }
        }
        if (lead.length != 0 && valid == lead.length) {
            out.append(bytes.substr(i, valid));
            i += valid;
        } else {
            out.append(kReplacementCharacter);
            // Moves at least one byte, so the loop ends. For E2 82 41, valid is 2: one U+FFFD
            // covers E2 82, and 41 is then read as a plain A.
            i += valid == 0 ? 1 : valid;
        }
    }
    return out;
}

Text surrogate_safe_text(PyObject* string) {
    // The failed UTF-8 request left an exception set; it has to go before the next interpreter
    // call.
    discard_error();
    OwnedRef bytes =
        OwnedRef::steal(PyUnicode_AsEncodedString(string, "utf-8", "surrogatepass"));
    if (!bytes) interpreter_object_failure();
    const char* data = PyBytes_AsString(bytes.get());
    if (data == nullptr) interpreter_object_failure();
    // A lone U+D800 arrives here as ED A0 80. A0 is above the 9F limit and neither later byte can
    // lead, so it comes out as three U+FFFD.
    return decode_utf8_lossy(
        std::string_view(data, static_cast<std::size_t>(PyBytes_Size(bytes.get()))));
}

}  // namespace

std::optional<Text> str_text(PyObject* object) {
    OwnedRef string = OwnedRef::steal(PyObject_Str(object));
    if (!string) return std::nullopt;
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(string.get(), &size);
    if (utf8 == nullptr) return surrogate_safe_text(string.get());
    return Text(utf8, static_cast<std::size_t>(size));
}

Text object_text(PyObject* object) {
    // str() runs Python code, which can drop the last other reference to the
    // object (a keyword name whose __str__ empties the keyword dictionary);
    // the failure report and the type name below still need it.
    const OwnedRef held = OwnedRef::borrow(object);
    if (std::optional<Text> text = str_text(object)) return std::move(*text);
    // Reports and clears the exception str_text left set, so the name lookup starts with none
    // pending.
    PyErr_WriteUnraisable(object);
    OwnedRef name = OwnedRef::steal(PyType_GetName(Py_TYPE(object)));
    const char* utf8 = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
    if (utf8 == nullptr) {
        discard_error();
        return Text("<unprintable object>");
    }
    Text text("<unprintable ");
    text.append(utf8).append(" object>");
    return text;
}

Text qualified_type_name(PyTypeObject* type) {
    OwnedRef name = OwnedRef::steal(PyType_GetQualName(type));
    Py_ssize_t size = 0;
    // The buffer belongs to name, which must stay alive until the text is built.
    const char* utf8 = name ? PyUnicode_AsUTF8AndSize(name.get(), &size) : nullptr;
    if (utf8 == nullptr) {
        discard_error();
        return Text("<failed to extract type name>");
    }
    return Text(utf8, static_cast<std::size_t>(size));
}

Text type_mismatch_message(PyTypeObject* type, const char* target) {
    Text message("'");
    message.append(qualified_type_name(type)).append("' object cannot be converted to '");
    message.append(target).append("'");
    return message;
}

}  // namespace hullvex::binding

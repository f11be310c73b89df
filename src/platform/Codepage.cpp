/*
 * Converts text between encodings. Code pages go through iconv, while UTF-8, UTF-16 and WTF-8 are
 * coded by hand. Utf8SequenceLength is the one UTF-8 validator, and ConvertEncoding, IsValidUtf8,
 * SanitizeUtf8 and DecodeToUtf16 all rely on it. Broken input never stops a conversion: a bad spot
 * becomes "?" in iconv output or U+FFFD in UTF-8 and UTF-16 output, and the work goes on after it.
 * The ANSI code page name is settled once per process and reused.
 */
#include "platform/Codepage.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <stdexcept>

namespace kelvora {

namespace {

class TIconv {
public:
    // iconv_open takes the target first, so To and From are swapped here on purpose.
    TIconv(const std::string& From, const std::string& To) : FHandle(iconv_open(To.c_str(), From.c_str())) {}
    ~TIconv() {
        if (Ok())
            iconv_close(FHandle);
    }
    TIconv(const TIconv&) = delete;
    TIconv& operator=(const TIconv&) = delete;
    // iconv_open reports failure as (iconv_t)-1, and copying is deleted so the handle is closed
    // exactly once.
    bool Ok() const { return FHandle != reinterpret_cast<iconv_t>(-1); }
    iconv_t Get() const { return FHandle; }

private:
    iconv_t FHandle;
};

// Length of the UTF-8 sequence at s[i] when it is valid, else 0. With AllowSurrogates the three
// bytes of a surrogate code (as WTF-8 carries an unpaired one) count as valid too.
std::size_t Utf8SequenceLength(std::string_view S, std::size_t I, bool AllowSurrogates = false) {
    const auto b = [&](std::size_t K) { return static_cast<unsigned char>(S[K]); };
    // Needs I < S.size(); the trail bytes are bounds-checked below.
    const unsigned char c = b(I);
    if (c < 0x80)
        return 1;
    std::size_t len;
    std::uint32_t cp;
    // Lead bytes C0 and C1 could only start overlong two-byte forms, so they are rejected along
    // with 80–BF and F5–FF.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (I + len > S.size())
        return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(I + k) & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (b(I + k) & 0x3F);
    }
    // Rejects overlong and out-of-range forms: E0 80 80 decodes to 0 and fails the < 0x800 test.
    // ED A0 80 decodes to 0xD800 and passes only with AllowSurrogates.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF && !AllowSurrogates))
        return 0;
    return len;
}

void AppendUtf8(std::string& Out, std::uint32_t Cp) {
    if (Cp < 0x80) {
        Out += static_cast<char>(Cp);
    } else if (Cp < 0x800) {
        Out += static_cast<char>(0xC0 | (Cp >> 6));
        Out += static_cast<char>(0x80 | (Cp & 0x3F));
    } else if (Cp < 0x10000) {
        Out += static_cast<char>(0xE0 | (Cp >> 12));
        Out += static_cast<char>(0x80 | ((Cp >> 6) & 0x3F));
        Out += static_cast<char>(0x80 | (Cp & 0x3F));
    } else {
        Out += static_cast<char>(0xF0 | (Cp >> 18));
        Out += static_cast<char>(0x80 | ((Cp >> 12) & 0x3F));
        Out += static_cast<char>(0x80 | ((Cp >> 6) & 0x3F));
        Out += static_cast<char>(0x80 | (Cp & 0x3F));
    }
}

} // namespace

bool IsEncodingAvailable(const std::string& Name) {
    return TIconv(Name, "UTF-8").Ok();
}

const std::string& AnsiCodepageName() {
    // Read once on first use; a later change to KELVORA_ANSI_CODEPAGE has no effect in the same
    // process.
    static const std::string name = [] {
        const char* env = std::getenv("KELVORA_ANSI_CODEPAGE");
        if (env && *env && IsEncodingAvailable(env))
            return std::string(env);
        return std::string("WINDOWS-1252");
    }();
    return name;
}

std::string ConvertEncoding(std::string_view Text, const std::string& From, const std::string& To) {
    TIconv cd(From, To);
    if (!cd.Ok())
        throw std::runtime_error("Cannot convert from " + From + " to " + To);
    std::string out;
    out.reserve(Text.size() * 2 + 8);
    // iconv wants a non-const char**, so the input is copied into a mutable string.
    std::string in(Text);
    char* inPtr = in.data();
    std::size_t inLeft = in.size();
    char buf[4096];
    while (inLeft > 0) {
        char* outPtr = buf;
        std::size_t outLeft = sizeof buf;
        const std::size_t rc = iconv(cd.Get(), &inPtr, &inLeft, &outPtr, &outLeft);
        out.append(buf, sizeof buf - outLeft);
        if (rc == static_cast<std::size_t>(-1)) {
            // E2BIG only means buf filled up; its bytes are already appended, so the loop drains
            // more.
            if (errno == E2BIG)
                continue;
            // EILSEQ (unmappable or invalid) or EINVAL (truncated): one "?" for the offending
            // character, then skip it. A whole UTF-8 sequence counts as one character.
            std::size_t skip = 1;
            // If iconv refused a valid UTF-8 sequence as unmappable, the whole sequence is
            // skipped. Otherwise the length is 0 and a single byte is skipped per "?".
            if (From == "UTF-8") {
                const std::size_t len = Utf8SequenceLength(std::string_view(inPtr, inLeft), 0);
                skip = len ? len : 1;
            } else if (From.rfind("UTF-16", 0) == 0 || From.rfind("UCS-2", 0) == 0) {
                skip = inLeft >= 2 ? 2 : inLeft;
            }
            // The "?" itself is converted so it is written in the target encoding, for example as
            // two bytes in UTF-16.
            const std::string q = ConvertEncoding("?", "UTF-8", To);
            out += q;
            inPtr += skip;
            inLeft -= skip;
            // Resets the shift state after the skipped bytes, so the next character is read from
            // the initial state.
            iconv(cd.Get(), nullptr, nullptr, nullptr, nullptr);
        }
    }
    // Flush any shift state.
    char* outPtr = buf;
    std::size_t outLeft = sizeof buf;
    // For stateful encodings this writes the bytes that return to the initial shift state.
    iconv(cd.Get(), nullptr, nullptr, &outPtr, &outLeft);
    out.append(buf, sizeof buf - outLeft);
    return out;
}

std::string Utf8ToAnsi(std::string_view Utf8) {
    return ConvertEncoding(Utf8, "UTF-8", AnsiCodepageName());
}

std::string AnsiToUtf8(std::string_view Ansi) {
    return ConvertEncoding(Ansi, AnsiCodepageName(), "UTF-8");
}

bool IsValidUtf8(std::string_view Bytes) {
    // Empty input counts as valid.
    for (std::size_t i = 0; i < Bytes.size();) {
        const std::size_t len = Utf8SequenceLength(Bytes, i);
        if (!len)
            return false;
        i += len;
    }
    return true;
}

std::string SanitizeUtf8(std::string_view Bytes) {
    std::string out;
    out.reserve(Bytes.size());
    // Valid runs go over in one piece; plain ASCII, most of any answer, is checked 8 bytes at a time.
    std::size_t validFrom = 0;
    for (std::size_t i = 0; i < Bytes.size();) {
        if (Bytes.size() - i >= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, Bytes.data() + i, sizeof word);
            // Any byte with its top bit set is non-ASCII. The mask is the same in every byte
            // position, so byte order does not matter.
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        const std::size_t len = Utf8SequenceLength(Bytes, i);
        if (len) {
            i += len;
            continue;
        }
        // For "ab\xFFc", the valid run "ab" is copied, EF BF BD stands in for \xFF, and "c"
        // follows in the final append.
        out.append(Bytes.substr(validFrom, i - validFrom));
        out += "\xEF\xBF\xBD";
        validFrom = ++i;
    }
    out.append(Bytes.substr(validFrom));
    return out;
}

namespace {

// Every sequence that is not valid becomes U+FFFD, one per byte.
std::u16string DecodeToUtf16(std::string_view Text, bool AllowSurrogates) {
    std::u16string out;
    out.reserve(Text.size());
    for (std::size_t i = 0; i < Text.size();) {
        const std::size_t len = Utf8SequenceLength(Text, i, AllowSurrogates);
        if (len == 0) {
            out += u'\uFFFD';
            ++i;
            continue;
        }
        const auto lead = static_cast<unsigned char>(Text[i]);
        // Keeps the payload bits of the lead byte (7, 5, 4 or 3 bits by length); each trail byte
        // then adds 6 bits.
        std::uint32_t cp = len == 1 ? lead : len == 2 ? lead & 0x1F : len == 3 ? lead & 0x0F : lead & 0x07;
        for (std::size_t k = 1; k < len; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(Text[i + k]) & 0x3F);
        i += len;
        // U+1F600 minus 0x10000 is 0xF600, which gives the pair D83D (0xD800+0x3D) and DE00
        // (0xDC00+0x200).
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

std::string EncodeUtf16(std::u16string_view Utf16, bool KeepUnpairedSurrogates) {
    std::string out;
    out.reserve(Utf16.size() * 3);
    for (std::size_t i = 0; i < Utf16.size(); ++i) {
        std::uint32_t cp = Utf16[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < Utf16.size() && Utf16[i + 1] >= 0xDC00 &&
            Utf16[i + 1] <= 0xDFFF) {
            // A high unit followed by a low unit combines; D83D DE00 gives 0x10000+0xF400+0x200,
            // which is 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (Utf16[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF && !KeepUnpairedSurrogates) {
            cp = 0xFFFD;
        }
        AppendUtf8(out, cp);
    }
    return out;
}

} // namespace

std::u16string Utf8ToUtf16(std::string_view Utf8) {
    return DecodeToUtf16(Utf8, false);
}

std::string Utf16ToUtf8(std::u16string_view Utf16) {
    return EncodeUtf16(Utf16, false);
}

std::string Utf16ToWtf8(std::u16string_view Utf16) {
    return EncodeUtf16(Utf16, true);
}

std::u16string Wtf8ToUtf16(std::string_view Wtf8) {
    return DecodeToUtf16(Wtf8, true);
}

} // namespace kelvora

#pragma once
// Finding a keyword in the texts of a system as the search rule wants it: a substring of one
// of the texts, ASCII case ignored and every other byte as it is (UTF-8 continuation and lead
// bytes are never ASCII letters, so the rule holds on the bytes). The texts of a system lie
// one after the other in one span (SystemStore's pool); a hit that runs over the end of one
// text into the next does not count.
//
// The span is searched sixteen bytes at a time: the bytes equal to the keyword's first and
// last byte (ASCII case ignored) at the right distance mark the places worth comparing whole.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kes {

inline char lowerAsciiByte(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

class KeywordScan {
public:
    explicit KeywordScan(std::string_view keyword) : lowered_(keyword) {
        for (char& c : lowered_)
            c = lowerAsciiByte(c);
    }

    // Whether one of the texts holds the keyword. span: the texts one after the other;
    // lengths: the length of each, in order, adding up to the span's size.
    template <std::size_t N>
    bool inTexts(std::string_view span, const std::array<std::uint16_t, N>& lengths) const {
        const std::size_t m = lowered_.size();
        if (m == 0) return true;
        if (span.size() < m) return false;
        std::array<std::size_t, N> ends{};
        std::size_t end = 0;
        for (std::size_t t = 0; t < N; ++t)
            ends[t] = end += lengths[t];
        const auto hitAt = [&](std::size_t p) {
            for (std::size_t j = 1; j + 1 < m; ++j)
                if (lowerAsciiByte(span[p + j]) != lowered_[j]) return false;
            // The text the hit starts in must hold all of it.
            for (std::size_t t = 0; t < N; ++t)
                if (p < ends[t]) return p + m <= ends[t];
            return false;
        };
        const std::size_t last = span.size() - m; // the last place a hit can start
        std::size_t p = 0;
#if defined(__SSE2__)
        const __m128i first = _mm_set1_epi8(lowered_[0]);
        const __m128i final = _mm_set1_epi8(lowered_[m - 1]);
        const __m128i belowA = _mm_set1_epi8('A' - 1);
        const __m128i aboveZ = _mm_set1_epi8('Z' + 1);
        const __m128i caseBit = _mm_set1_epi8(0x20);
        const auto lower = [&](__m128i b) {
            // Bytes from 0x80 up compare as negative: never taken for capitals.
            const __m128i upper =
                _mm_and_si128(_mm_cmpgt_epi8(b, belowA), _mm_cmplt_epi8(b, aboveZ));
            return _mm_or_si128(b, _mm_and_si128(upper, caseBit));
        };
        // Each block reads span[p, p + 16) and span[p + m - 1, p + m + 15): both inside.
        for (; p + m + 15 <= span.size(); p += 16) {
            const __m128i a =
                lower(_mm_loadu_si128(reinterpret_cast<const __m128i*>(span.data() + p)));
            const __m128i b =
                lower(_mm_loadu_si128(reinterpret_cast<const __m128i*>(span.data() + p + m - 1)));
            auto mask = unsigned(_mm_movemask_epi8(
                _mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, final))));
            while (mask != 0) {
                const auto bit = std::size_t(__builtin_ctz(mask));
                if (hitAt(p + bit)) return true;
                mask &= mask - 1;
            }
        }
#endif
        for (; p <= last; ++p)
            if (lowerAsciiByte(span[p]) == lowered_[0] &&
                lowerAsciiByte(span[p + m - 1]) == lowered_[m - 1] && hitAt(p))
                return true;
        return false;
    }

private:
    std::string lowered_;
};

} // namespace kes

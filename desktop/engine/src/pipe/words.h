#pragma once
// The word tables of the wire. Each direction keeps its words as one row per case of its
// variant (command lines in in.cpp, event lines in out.cpp): a row names the case it stands for
// by type, and one_row_per_case checks at compile time that the table holds exactly one row for
// every case, in the variant's order, so that a case's index finds its row. Adding a case means
// adding its row beside the others; nothing is counted by hand.

#include <cstddef>
#include <type_traits>
#include <variant>

namespace auralith::pipe {

// The index of Case among the cases of Variant; a case missing from the variant, or standing in
// it twice, fails to build.
template <class Case, class Variant>
struct case_index_of;

template <class Case, class... Cases>
struct case_index_of<Case, std::variant<Cases...>> {
    static constexpr std::size_t value = [] {
        constexpr bool same[] = {std::is_same_v<Case, Cases>...};
        std::size_t found = sizeof...(Cases);
        std::size_t count = 0;
        for (std::size_t k = 0; k < sizeof...(Cases); ++k) {
            if (same[k]) {
                found = k;
                ++count;
            }
        }
        return count == 1 ? found : sizeof...(Cases);
    }();
    static_assert(value < sizeof...(Cases), "a row names a case that stands once in its variant");
};

template <class Case, class Variant>
inline constexpr std::size_t case_index = case_index_of<Case, Variant>::value;

// Whether rows (each with an `index`, the case it stands for) hold one row per case of Variant,
// row k standing for case k.
template <class Variant, class Row, std::size_t N>
[[nodiscard]] constexpr bool one_row_per_case(const Row (&rows)[N]) noexcept {
    if (N != std::variant_size_v<Variant>) { return false; }
    for (std::size_t k = 0; k < N; ++k) {
        if (rows[k].index != k) { return false; }
    }
    return true;
}

}  // namespace auralith::pipe

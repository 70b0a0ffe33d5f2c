#include "controlfile/name_index.h"

#include <algorithm>
#include <functional>
#include <new>
#include <stdexcept>

#include "controlfile/reader_internal.h"
#include "foundation/text.h"

namespace enk {

std::string_view NameIndex::trimmed(const std::string& text) {
    std::size_t n = text.size();
    while (n > 0 && text[n - 1] == ' ') --n;
    return std::string_view(text.data(), n);
}

void NameIndex::clear() {
    names_ = nullptr;
    n_ = 0;
    built_ = false;
    std::vector<int>().swap(slots_);
    std::vector<int>().swap(first_);
    std::vector<int>().swap(entries_);
}

long long NameIndex::slot_of(std::string_view name, std::size_t hash) const {
    if (slots_.empty()) return -1;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t pos = hash & mask;; pos = (pos + 1) & mask) {
        const int d = slots_[pos];
        if (d == 0) return -1;
        const int representative = entries_[static_cast<std::size_t>(first_[d - 1])];
        if (trimmed((*names_)[static_cast<std::size_t>(representative)]) == name) {
            return static_cast<long long>(pos);
        }
    }
}

int NameIndex::build(const std::vector<std::string>& names, int n) {
    clear();
    const int available = static_cast<int>(names.size()) - 1;
    n_ = std::max(0, std::min(n, available));
    names_ = &names;
    try {
        // At most half the slots used keeps the probe runs short.
        std::size_t capacity = 8;
        while (capacity < 2 * static_cast<std::size_t>(n_)) capacity *= 2;
        slots_.assign(capacity, 0);
        const std::size_t mask = capacity - 1;

        // Pass 1: the distinct names, each with its first entry and count.
        std::vector<int> distinct_of(static_cast<std::size_t>(n_) + 1, 0);
        std::vector<int> representative;
        std::vector<int> count;
        for (int i = 1; i <= n_; ++i) {
            const std::string_view name = trimmed(names[static_cast<std::size_t>(i)]);
            std::size_t pos = std::hash<std::string_view>{}(name) & mask;
            int d = -1;
            while (slots_[pos] != 0) {
                const int candidate = slots_[pos] - 1;
                if (trimmed(names[static_cast<std::size_t>(representative[candidate])]) == name) {
                    d = candidate;
                    break;
                }
                pos = (pos + 1) & mask;
            }
            if (d < 0) {
                d = static_cast<int>(representative.size());
                representative.push_back(i);
                count.push_back(0);
                slots_[pos] = d + 1;
            }
            distinct_of[static_cast<std::size_t>(i)] = d;
            ++count[static_cast<std::size_t>(d)];
        }

        // Pass 2: the entries grouped by name, ascending within a name.
        first_.assign(count.size() + 1, 0);
        for (std::size_t d = 0; d < count.size(); ++d) first_[d + 1] = first_[d] + count[d];
        entries_.assign(static_cast<std::size_t>(n_), 0);
        std::vector<int> cursor(first_.begin(), first_.end() - 1);
        for (int i = 1; i <= n_; ++i) {
            const int d = distinct_of[static_cast<std::size_t>(i)];
            entries_[static_cast<std::size_t>(cursor[static_cast<std::size_t>(d)]++)] = i;
        }
    } catch (const std::bad_alloc&) {
        clear();
        return fail_no_memory();
    } catch (const std::length_error&) {
        clear();
        return fail_no_memory();
    }
    built_ = true;
    return 0;
}

namespace {

// The key as the table stores names: lower case, no trailing blanks. Most
// keys arrive in lower case already and are only viewed.
std::string_view lookup_key(const std::string& key, std::string& folded) {
    std::size_t n = key.size();
    while (n > 0 && key[n - 1] == ' ') --n;
    for (std::size_t i = 0; i < n; ++i) {
        if (key[i] >= 'A' && key[i] <= 'Z') {
            folded.assign(key, 0, n);
            lower_case(folded);
            return std::string_view(folded);
        }
    }
    return std::string_view(key.data(), n);
}

}  // namespace

int NameIndex::find(const std::string& key, int& hint) const {
    std::string folded;
    const std::string_view name = lookup_key(key, folded);
    const long long slot = slot_of(name, std::hash<std::string_view>{}(name));
    if (slot < 0) return 1;
    const int d = slots_[static_cast<std::size_t>(slot)] - 1;
    const auto begin = entries_.begin() + first_[static_cast<std::size_t>(d)];
    const auto end = entries_.begin() + first_[static_cast<std::size_t>(d) + 1];
    const int from = (hint <= 0 || hint > n_) ? 1 : hint;
    // Forward from the hint first; else the nearest entry before it.
    const auto at = std::lower_bound(begin, end, from);
    hint = (at != end) ? *at : *(end - 1);
    return 0;
}

int NameIndex::find_first(const std::string& key) const {
    int hint = 1;
    return find(key, hint) == 0 ? hint : 0;
}

}  // namespace enk

#include "controlfile/name_index.h"

#include <algorithm>
#include <functional>
#include <new>
#include <stdexcept>

#include "controlfile/reader_internal.h"
#include "foundation/text.h"

namespace enk {

namespace {

std::uint32_t hash_of(std::string_view name) {
    const std::size_t h = std::hash<std::string_view>{}(name);
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

// The key folded to lower case, held in folded. Apart from the common
// case of a key that needs no folding, so that it costs that case nothing.
std::string_view folded_copy(std::string_view key, std::string& folded) {
    folded.assign(key);
    lower_case(folded);
    return folded;
}

}  // namespace

std::string_view NameIndex::trimmed(const std::string& text) {
    std::size_t n = text.size();
    while (n > 0 && text[n - 1] == ' ') --n;
    return std::string_view(text.data(), n);
}

void NameIndex::clear() {
    names_ = nullptr;
    n_ = 0;
    built_ = false;
    std::vector<Slot>().swap(slots_);
    std::vector<Range>().swap(ranges_);
    std::vector<int>().swap(entries_);
    std::vector<int>().swap(first_of_);
}

std::string_view NameIndex::normalised(std::string_view key, std::string& folded) {
    while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
    for (const char c : key) {
        if (c >= 'A' && c <= 'Z') return folded_copy(key, folded);
    }
    return key;
}

int NameIndex::first_entry(const Slot& slot) const {
    return slot.ref > 0 ? slot.ref : ranges_[static_cast<std::size_t>(-slot.ref - 1)].first;
}

const NameIndex::Slot* NameIndex::slot_of(std::string_view name, std::uint32_t hash) const {
    if (slots_.empty()) return nullptr;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t pos = hash & mask;; pos = (pos + 1) & mask) {
        const Slot& slot = slots_[pos];
        if (slot.ref == 0) return nullptr;
        if (slot.hash == hash &&
            trimmed((*names_)[static_cast<std::size_t>(first_entry(slot))]) == name) {
            return &slot;
        }
    }
}

int NameIndex::build(const std::vector<std::string>& names, int n) {
    clear();
    const int available = static_cast<int>(names.size()) - 1;
    n_ = std::max(0, std::min(n, available));
    names_ = &names;
    try {
        std::size_t capacity = 8;
        const std::size_t least = static_cast<std::size_t>(n_) + static_cast<std::size_t>(n_) / 2;
        while (capacity < least) capacity *= 2;
        slots_.assign(capacity, Slot());
        first_of_.assign(static_cast<std::size_t>(n_) + 1, 0);
        const std::size_t mask = capacity - 1;

        // Pass 1: a slot per distinct name; a name met again gets a range.
        for (int i = 1; i <= n_; ++i) {
            const std::string_view name = trimmed(names[static_cast<std::size_t>(i)]);
            const std::uint32_t hash = hash_of(name);
            std::size_t pos = hash & mask;
            while (slots_[pos].ref != 0 &&
                   !(slots_[pos].hash == hash &&
                     trimmed(names[static_cast<std::size_t>(first_entry(slots_[pos]))]) == name)) {
                pos = (pos + 1) & mask;
            }
            Slot& slot = slots_[pos];
            if (slot.ref == 0) {
                slot.hash = hash;
                slot.ref = i;
            } else if (slot.ref > 0) {
                ranges_.push_back({slot.ref, 0, 2});   // end counts the entries for now
                slot.ref = -static_cast<int>(ranges_.size());
            } else {
                ++ranges_[static_cast<std::size_t>(-slot.ref - 1)].end;
            }
            first_of_[static_cast<std::size_t>(i)] = first_entry(slot);
        }
        if (ranges_.empty()) {
            built_ = true;
            return 0;
        }

        // Pass 2: the entries of the names held more than once, listed name
        // by name, ascending within a name.
        int next = 0;
        for (Range& r : ranges_) {
            r.begin = next;
            next += r.end;
            r.end = r.begin;
        }
        entries_.assign(static_cast<std::size_t>(next), 0);
        for (int i = 1; i <= n_; ++i) {
            const std::string_view name = trimmed(names[static_cast<std::size_t>(i)]);
            const Slot* slot = slot_of(name, hash_of(name));
            if (slot->ref > 0) continue;
            Range& r = ranges_[static_cast<std::size_t>(-slot->ref - 1)];
            entries_[static_cast<std::size_t>(r.end++)] = i;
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

int NameIndex::find(std::string_view key, int& hint) const {
    // Most keys arrive in lower case already and are only viewed.
    std::string folded;
    key = normalised(key, folded);
    // Files list their rows mostly in order, so the entry at the hint and
    // the one after it are tried first, as the search from the hint would.
    if (hint >= 1 && hint <= n_) {
        if (trimmed((*names_)[static_cast<std::size_t>(hint)]) == key) return 0;
        if (hint < n_ && trimmed((*names_)[static_cast<std::size_t>(hint) + 1]) == key) {
            ++hint;
            return 0;
        }
    }
    const Slot* slot = slot_of(key, hash_of(key));
    if (slot == nullptr) return 1;
    if (slot->ref > 0) {
        hint = slot->ref;
        return 0;
    }
    const Range& r = ranges_[static_cast<std::size_t>(-slot->ref - 1)];
    const auto begin = entries_.begin() + r.begin;
    const auto end = entries_.begin() + r.end;
    const int from = (hint <= 0 || hint > n_) ? 1 : hint;
    // Forward from the hint first; else the nearest entry before it.
    const auto at = std::lower_bound(begin, end, from);
    hint = (at != end) ? *at : *(end - 1);
    return 0;
}

int NameIndex::find_first(std::string_view key) const {
    int hint = 1;
    return find(key, hint) == 0 ? hint : 0;
}

int NameIndex::find_first(std::string_view key, int& hint) const {
    if (hint >= 0 && hint <= n_) {
        std::string folded;
        const std::string_view name = normalised(key, folded);
        // The entry at the hint, then the one after it.
        for (std::size_t at = static_cast<std::size_t>(std::max(hint, 1));
             at <= static_cast<std::size_t>(n_) && at <= static_cast<std::size_t>(hint) + 1; ++at) {
            if (trimmed((*names_)[at]) == name) {
                hint = static_cast<int>(at);
                return first_of_[at];
            }
        }
    }
    const int found = find_first(key);
    if (found != 0) hint = found;
    return found;
}

}  // namespace enk
